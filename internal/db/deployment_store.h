#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"
#include "internal/model/time.h"

namespace korvane::db {

// Kinds and states of a deployment row.
inline constexpr std::string_view kDeploymentKindBuild = "build";
inline constexpr std::string_view kDeploymentKindRollback = "rollback";
inline constexpr std::string_view kDeploymentRunning = "running";
inline constexpr std::string_view kDeploymentSucceeded = "succeeded";
inline constexpr std::string_view kDeploymentFailed = "failed";
inline constexpr std::string_view kDeploymentInterrupted = "interrupted";
inline constexpr std::string_view kDeploymentCancelled = "cancelled";

// The log a row left "running" by a stopped process gets when it had none.
inline constexpr std::string_view kInterruptedLog =
    "korvane stopped during this deployment; its log was not saved\n";
// The line such a row's log gets after the lines saved while it ran.
inline constexpr std::string_view kInterruptedNote =
    "korvane stopped during this deployment; its later lines were not saved\n";

// One job a worker ran for a repository.
struct Deployment {
  std::int64_t id = 0;
  std::int64_t repo_id = 0;
  std::int64_t number = 0;  // 1, 2, 3 ... per repository
  std::string kind{};
  std::string state{};
  std::optional<std::string> note{};
  std::optional<std::string> image_tag{};
  std::optional<std::string> error{};
  model::Time started_at{};
  std::optional<model::Time> finished_at{};  // empty while running
  std::optional<std::string> log{};          // read by Get and Latest only
};

// The gateway to the table deployments. Holds only a reference to the shared handle, which
// must outlive it. Thread-safe. Errors: "failed to <operation> deployment: <cause>".
class DeploymentStore {
 public:
  explicit DeploymentStore(Database& db) : db_(&db) {}

  // Inserts a "running" row for d.repo_id with the next number of that repository, d.kind
  // (empty: "build"), d.note, d.image_tag and the current time as started_at; on success sets
  // d's id, number, kind, state and started_at. "failed to open deployment: <cause>".
  [[nodiscard]] model::Status Open(Deployment& d) const;
  // Removes the repository's rows older than its newest `keep` (0: keeps all). With
  // `keep_targets`, never the newest succeeded build nor a row a waiting rollback request
  // names, so that what a rollback needs outlives any run of failures.
  // "failed to prune deployment: <cause>".
  [[nodiscard]] model::Status Prune(std::int64_t repo_id, std::int64_t keep,
                                    bool keep_targets = false) const;
  // Sets row d.id "running" again, without finished_at, for another attempt of the same
  // action (closed again by Close). "failed to reopen deployment: <cause>"; the cause
  // "no rows affected, deployment not found" when the row is gone.
  [[nodiscard]] model::Status Reopen(Deployment& d) const;
  // Writes d.state, d.error, d.image_tag and d.log into row d.id and stamps finished_at with
  // the current time (set into d). "failed to close deployment: <cause>"; the cause
  // "no rows affected, deployment not found" when the row is gone.
  [[nodiscard]] model::Status Close(Deployment& d) const;
  // Every row of the repository, newest first, without logs.
  // "failed to list deployment: <cause>".
  [[nodiscard]] model::Result<std::vector<Deployment>> List(std::int64_t repo_id) const;
  // The row with `number`, with its log; empty when there is none.
  // "failed to get deployment: <cause>".
  [[nodiscard]] model::Result<std::optional<Deployment>> Get(std::int64_t repo_id,
                                                             std::int64_t number) const;
  // The newest row of the repository, with its log; empty when there is none.
  [[nodiscard]] model::Result<std::optional<Deployment>> Latest(std::int64_t repo_id) const;
  // Writes `log` into row `id` while the row is in `state` (the lines so far of a running
  // job; the relayed lines of an interrupted one). False when no such row.
  // "failed to save deployment: <cause>".
  [[nodiscard]] model::Result<bool> SaveLog(std::int64_t id, std::string_view state,
                                            std::string_view log) const;
  // Marks every "running" row "interrupted" with the current time as finished_at and ends
  // its log with kInterruptedNote, or, when it has none, gives it kInterruptedLog. Returns
  // how many rows changed.
  // "failed to recover deployment: <cause>".
  [[nodiscard]] model::Result<std::int64_t> RecoverInterrupted() const;

 private:
  Database* db_;
};

}  // namespace korvane::db
