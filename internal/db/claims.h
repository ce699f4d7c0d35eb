#pragma once

// Claiming work when several instances share one PostgreSQL database: the repos table is the
// job queue. A record is taken with a lease (the instance's name and a time on the server's
// clock) that the instance renews while the job runs; a lease that ran out is free for any
// instance to take, and its holder's unfinished deployment is recorded as interrupted.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"
#include "internal/model/time.h"

namespace korvane::db {

// A record this instance now holds.
struct ClaimedRecord {
  std::int64_t id = 0;
  std::string status{};  // as stored after the claim
  // The record had a job whose holder is gone: its "running" deployments became
  // "interrupted" and a "deploying" status went back to "need_to_deploy".
  bool recovered = false;
};

// A failed record and its updated_at exactly as stored, for the retry's compare-and-set.
struct FailedRecord {
  std::int64_t id = 0;
  std::string updated_at{};
};

// The claims, on the PostgreSQL side of `database` only: on SQLite every call fails with
// kClaimsNeedPostgres. Thread-safe.
class ClaimStore {
 public:
  explicit ClaimStore(Database& database) : db_(&database) {}

  // Takes up to `limit` waiting records ("need_to_deploy", or "deploying" left by a job
  // whose lease ran out) that no live lease holds, lowest id first, leaving out `exclude`
  // (the jobs this instance runs) and the rows another instance is claiming at this moment.
  // One statement: a record is never given to two callers.
  [[nodiscard]] model::Result<std::vector<ClaimedRecord>> Claim(
      std::string_view instance, std::int64_t limit, std::chrono::milliseconds lease,
      std::span<const std::int64_t> exclude = {}) const;
  // Takes those of `ids` that no live lease holds, whatever their status (the lifecycle's
  // due actions).
  [[nodiscard]] model::Result<std::vector<ClaimedRecord>> ClaimIds(
      std::string_view instance, std::span<const std::int64_t> ids,
      std::chrono::milliseconds lease) const;
  // Extends the leases of `ids` that `instance` still holds; returns those, the others
  // (released, or taken over after their lease ran out) are not touched.
  [[nodiscard]] model::Result<std::vector<std::int64_t>> Renew(
      std::string_view instance, std::span<const std::int64_t> ids,
      std::chrono::milliseconds lease) const;
  // Gives the record up if `instance` still holds it.
  [[nodiscard]] model::Status Release(std::int64_t id, std::string_view instance) const;

  // The records in "err", lowest id first.
  [[nodiscard]] model::Result<std::vector<FailedRecord>> Failed() const;
  // Puts a failed record back to "need_to_deploy" (no last_error, updated_at `now`) if it is
  // still in "err" with updated_at `read_updated_at`; true when this call made the change, so
  // one caller wins however many try at once.
  [[nodiscard]] model::Result<bool> ResetForRetry(std::int64_t id, std::string_view read_updated_at,
                                                  const model::Time& now) const;

 private:
  Database* db_;
};

inline constexpr std::string_view kClaimsNeedPostgres = "claims need a PostgreSQL database";

}  // namespace korvane::db
