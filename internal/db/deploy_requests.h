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
  std::int64_t token = 0;   // set by Begin: which version of the row the job carries out
};

// The gateway to the table deploy_requests, and the status change that goes with a request.
// Thread-safe. Errors: "failed to <operation> deploy request: <cause>".
//
// A request is stored before the record is marked, and a job begins the request when it
// starts and looks for a new one after it stored its outcome; so a request that arrives
// while a job runs is either taken by that job before its clone or found at its end, and
// many requests during one job leave one row: one more job, not one per request. The row of
// a begun request stays until its job ends (Finish), so that a job cut short by a crash or a
// lost lease is carried out again as what was asked.
class DeployRequestStore {
 public:
  explicit DeployRequestStore(Database& db) : db_(&db) {}

  // Stores `request` for the repository, replacing one not yet taken.
  [[nodiscard]] model::Status Put(std::int64_t repo_id, const DeployRequest& request) const;
  // Stores `request` again unless a newer one is waiting (a job that could not carry it out).
  [[nodiscard]] model::Status Restore(std::int64_t repo_id, const DeployRequest& request) const;
  // Sets the record to "need_to_deploy" unless a job is running for it ("deploying"), which
  // finds the request when it ends, or it is "deleted". True when the status was set.
  [[nodiscard]] model::Result<bool> MarkNeedToDeploy(std::int64_t repo_id) const;
  // The same for a push: also leaves a record alone that is "stopped" or "deleted", so that a
  // push arriving as a client stops or deletes it does not bring the app back.
  [[nodiscard]] model::Result<bool> MarkPushed(std::int64_t repo_id) const;
  // The same after a job stored its outcome: only a record still "deployed" or "err" is set
  // back, never one a client stopped, restarted or deleted meanwhile.
  [[nodiscard]] model::Result<bool> MarkAfterJob(std::int64_t repo_id) const;
  // The repository's request for the job that starts now, the row left in place (with a new
  // token, so that an earlier holder's Finish leaves it alone); empty when there is none.
  [[nodiscard]] model::Result<std::optional<DeployRequest>> Begin(std::int64_t repo_id) const;
  // The job of `begun` ended: its row is removed unless `keep` (a failed rollback, retried
  // after the usual wait) or a newer request replaced it. True when another request than the
  // kept one is waiting.
  [[nodiscard]] model::Result<bool> Finish(std::int64_t repo_id, const DeployRequest& begun,
                                           bool keep) const;
  // Removes and returns the repository's request; empty when there is none.
  [[nodiscard]] model::Result<std::optional<DeployRequest>> Take(std::int64_t repo_id) const;
  // Whether a request is waiting for the repository.
  [[nodiscard]] model::Result<bool> Waiting(std::int64_t repo_id) const;

 private:
  Database* db_;
};

}  // namespace korvane::db
