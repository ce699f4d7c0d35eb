#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"

namespace korvane::db {

inline constexpr std::string_view kRequestRedeploy = "redeploy";
inline constexpr std::string_view kRequestRollback = "rollback";

// What a repository's next job is asked to do.
struct DeployRequest {
  std::string kind{};       // kRequestRedeploy or kRequestRollback
  std::int64_t number = 0;  // rollback: the deployment rolled back to
  std::string image{};      // rollback: the image that deployment ran
};

// The gateway to the table deploy_requests, and the status change that goes with a request.
// Thread-safe. Errors: "failed to <operation> deploy request: <cause>".
//
// A request is stored before the record is marked, and a job takes the request when it
// starts and looks for a new one after it stored its outcome; so a request that arrives
// while a job runs is either taken by that job before its clone or found at its end, and
// many requests during one job leave one row: one more job, not one per request.
class DeployRequestStore {
 public:
  explicit DeployRequestStore(Database& db) : db_(&db) {}

  // Stores `request` for the repository, replacing one not yet taken.
  [[nodiscard]] model::Status Put(std::int64_t repo_id, const DeployRequest& request) const;
  // Stores `request` again unless a newer one is waiting (a job that could not carry it out).
  [[nodiscard]] model::Status Restore(std::int64_t repo_id, const DeployRequest& request) const;
  // Sets the record to "need_to_deploy" unless a job is running for it ("deploying"): that
  // job finds the request when it ends. True when the status was set.
  [[nodiscard]] model::Result<bool> MarkNeedToDeploy(std::int64_t repo_id) const;
  // The same for a push: also leaves a record alone that is "stopped" or "deleted", so that a
  // push arriving as a client stops or deletes it does not bring the app back.
  [[nodiscard]] model::Result<bool> MarkPushed(std::int64_t repo_id) const;
  // Removes and returns the repository's request; empty when there is none.
  [[nodiscard]] model::Result<std::optional<DeployRequest>> Take(std::int64_t repo_id) const;
  // Whether a request is waiting for the repository.
  [[nodiscard]] model::Result<bool> Waiting(std::int64_t repo_id) const;

 private:
  Database* db_;
};

}  // namespace korvane::db
