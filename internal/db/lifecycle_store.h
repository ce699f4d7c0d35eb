#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"
#include "internal/model/time.h"

namespace korvane::db {

// What the cluster was last brought to for a repository.
inline constexpr std::string_view kAppliedRunning = "running";
inline constexpr std::string_view kAppliedScaledToZero = "scaled_to_zero";
inline constexpr std::string_view kAppliedDeleted = "deleted";

// One row of the table lifecycle.
struct LifecycleRow {
  std::int64_t repo_id = 0;
  std::optional<std::string> applied{};  // empty: nothing known
  std::optional<std::string> wanted{};   // the status the last failed attempt answered
  std::int64_t attempts = 0;             // failed attempts in a row for `wanted`
  std::int64_t next_attempt_at = 0;      // Unix nanoseconds
  std::optional<std::string> last_error{};
};

// The gateway to the table lifecycle, plus the conditional status write the workers use so
// that a status a client set while a job ran is never overwritten. Holds only a reference
// to the shared handle. Thread-safe. Errors: "failed to <operation> lifecycle: <cause>".
class LifecycleStore {
 public:
  explicit LifecycleStore(Database& db) : db_(&db) {}

  // The row of the repository; empty when there is none.
  [[nodiscard]] model::Result<std::optional<LifecycleRow>> Get(std::int64_t repo_id) const;
  // IDs (ascending) of the repositories whose stored status asks the cluster for work:
  // "restarting"; "stopped" not yet scaled to zero; "deleted" not yet deleted. A repository
  // whose last attempt failed for the same status is left out until its next_attempt_at is
  // not after `now`.
  [[nodiscard]] model::Result<std::vector<std::int64_t>> Pending(model::Time now) const;
  // The cluster is now at `applied`: no attempt pending, no error.
  [[nodiscard]] model::Status Applied(std::int64_t repo_id, std::string_view applied) const;
  // An attempt for status `wanted` failed with `error`: the next one comes `retry_delay` after
  // `now`. Returns the failed attempts in a row for `wanted`, this one included.
  [[nodiscard]] model::Result<std::int64_t> Failed(std::int64_t repo_id, std::string_view wanted,
                                                   std::string_view error,
                                                   std::chrono::nanoseconds retry_delay,
                                                   model::Time now) const;
  // As RepoStore::Update, but only while the stored status is still `expected`; false (and
  // nothing written) when it is not, or the row is gone. "failed to update repo: <cause>".
  [[nodiscard]] model::Result<bool> UpdateRepoIfStatus(model::Repo& repo,
                                                       std::string_view expected) const;

 private:
  Database* db_;
};

}  // namespace korvane::db
