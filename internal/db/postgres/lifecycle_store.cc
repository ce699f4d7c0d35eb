/*
 * Tracks how far each repository's status change has been carried out: what was last applied, what
 * is being attempted, how often it failed and when to try again. Pending lists the repositories
 * with work that is due, and the caller reports each outcome through Applied or Failed, which
 * decide whether and when Pending lists that repository again. UpdateRepoIfStatus changes the
 * repository record itself, only while it still has the expected status, and can queue
 * notifications along with that write.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/db/postgres/database.h"
#include "internal/db/postgres/scan.h"
#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The column order must match kColumns and the order of the scan calls in Get.
constexpr std::string_view kGetSql = R"(
	SELECT repo_id, applied, wanted, attempts, next_attempt_at, last_error
	FROM lifecycle WHERE repo_id = $1
)";

// `IS DISTINCT FROM` treats a missing row (NULLs from the join) as "nothing applied, nothing
// failed".
constexpr std::string_view kPendingSql = R"(
	SELECT r.id FROM repos r LEFT JOIN lifecycle l ON l.repo_id = r.id
	WHERE (r.status = 'restarting'
	       OR (r.status = 'stopped' AND l.applied IS DISTINCT FROM 'scaled_to_zero')
	       OR (r.status = 'deleted' AND l.applied IS DISTINCT FROM 'deleted'))
	  AND (l.wanted IS DISTINCT FROM r.status OR l.next_attempt_at <= $1)
	ORDER BY r.id
)";

// Success wipes the failure state. With wanted back to NULL, the next failure can't match it and
// starts counting at 1.
constexpr std::string_view kAppliedSql = R"(
	INSERT INTO lifecycle (repo_id, applied, wanted, attempts, next_attempt_at, last_error, updated_at)
	VALUES ($1, $2, NULL, 0, 0, NULL, $3)
	ON CONFLICT (repo_id) DO UPDATE SET applied = excluded.applied, wanted = NULL, attempts = 0,
		next_attempt_at = 0, last_error = NULL, updated_at = excluded.updated_at
)";

// The count comes back with the write itself, so no other write can slip in between.
constexpr std::string_view kFailedSql = R"(
	INSERT INTO lifecycle (repo_id, applied, wanted, attempts, next_attempt_at, last_error, updated_at)
	VALUES ($1, NULL, $2, 1, $3, $4, $5)
	ON CONFLICT (repo_id) DO UPDATE SET
		attempts = CASE WHEN lifecycle.wanted IS NOT DISTINCT FROM excluded.wanted
		                THEN lifecycle.attempts + 1 ELSE 1 END,
		wanted = excluded.wanted, next_attempt_at = excluded.next_attempt_at,
		last_error = excluded.last_error, updated_at = excluded.updated_at
	RETURNING attempts
)";

// The status test in the WHERE clause makes this a compare-and-set: if another writer changed the
// status first, no row matches and that writer's change stands.
constexpr std::string_view kUpdateIfSql = R"(
	UPDATE repos SET repo_url = $1, status = $2, user_id = $3, type = $4, image_tag = $5,
		last_error = $6, updated_at = $7
	WHERE id = $8 AND status = $9
)";

constexpr std::string_view kColumns[] = {"repo_id",  "applied",         "wanted",
                                         "attempts", "next_attempt_at", "last_error"};

// Puts the operation into the message and keeps the cause, as in "failed to get lifecycle".
std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} lifecycle", operation), cause));
}

}  // namespace

class PgLifecycleStore final : public LifecycleStore {
 public:
  explicit PgLifecycleStore(PgDatabase& pg) : pg_(pg) {}
  model::Result<std::optional<LifecycleRow>> Get(std::int64_t repo_id) const override;
  model::Result<std::vector<std::int64_t>> Pending(model::Time now) const override;
  model::Status Applied(std::int64_t repo_id, std::string_view applied) const override;
  model::Result<std::int64_t> Failed(std::int64_t repo_id, std::string_view wanted,
                                     std::string_view error, std::chrono::nanoseconds retry_delay,
                                     model::Time now) const override;
  model::Result<bool> UpdateRepoIfStatus(model::Repo& repo, std::string_view expected,
                                         const Notice* notice) const override;

 private:
  PgDatabase& pg_;
};

Result<std::optional<LifecycleRow>> PgLifecycleStore::Get(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<PgResult> res = pg_.pool().Exec(kGetSql, args);
  if (!res) return fail("get", res.error());
  if (res->Rows() == 0) return std::optional<LifecycleRow>{};
  PgRowScanner scan(*res, 0, kColumns);
  LifecycleRow out;
  Status s;
  // Each call reads the next column, so the order here is fixed by the SELECT. The chain stops at
  // the first failure, leaving that error in s.
  if (!(s = scan.Int64(out.repo_id)) || !(s = scan.OptionalText(out.applied)) ||
      !(s = scan.OptionalText(out.wanted)) || !(s = scan.Int64(out.attempts)) ||
      !(s = scan.Int64(out.next_attempt_at)) || !(s = scan.OptionalText(out.last_error))) {
    return fail("get", s.error());
  }
  return std::optional<LifecycleRow>(std::move(out));
}

// A failed repository is held back until next_attempt_at only while its status is still the one
// that failed. If stopping failed and the record has since become 'deleted', wanted differs from
// the status and it is listed at once. A 'restarting' repository is listed whatever was applied
// before.
Result<std::vector<std::int64_t>> PgLifecycleStore::Pending(model::Time now) const {
  // next_attempt_at is compared in Unix nanoseconds, the unit Failed must store.
  const Arg args[] = {now.UnixNanos()};
  Result<PgResult> res = pg_.pool().Exec(kPendingSql, args);
  if (!res) return fail("list", res.error());
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(res->Rows()));
  for (int row = 0; row < res->Rows(); ++row) {
    Result<std::int64_t> id = res->Int64(row, 0);
    if (!id) return fail("list", id.error());
    ids.push_back(*id);
  }
  return ids;
}

Status PgLifecycleStore::Applied(std::int64_t repo_id, std::string_view applied) const {
  const std::string stamp = model::FormatStored(model::Time::Now());
  const Arg args[] = {repo_id, applied, stamp};
  if (Result<PgResult> res = pg_.Write(kAppliedSql, args); !res) return fail("record", res.error());
  return {};
}

// Returns the number of failures in a row for the same wanted status. Two failures of 'stopped'
// give 1 and 2, and a failure of 'deleted' after that gives 1. On an existing row the applied
// column is left alone, so what was achieved earlier is still known. The retry time counts from
// now as passed in, while updated_at takes the current clock.
Result<std::int64_t> PgLifecycleStore::Failed(std::int64_t repo_id, std::string_view wanted,
                                              std::string_view error,
                                              std::chrono::nanoseconds retry_delay,
                                              model::Time now) const {
  const std::string stamp = model::FormatStored(model::Time::Now());
  const Arg args[] = {repo_id, wanted, rows::NanosAfter(now, retry_delay), error, stamp};
  Result<PgResult> res = pg_.Write(kFailedSql, args);
  if (!res) return fail("record", res.error());
  if (res->Rows() == 0) return 0;
  Result<std::int64_t> attempts = res->Int64(0, 0);
  if (!attempts) return fail("get", attempts.error());
  return *attempts;
}

// Sets repo.updated_at in the caller's object before the write, so it changes even if the status
// no longer matches. The id must not be 0, because WriteNotified takes 0 to mean a newly inserted
// record.
Result<bool> PgLifecycleStore::UpdateRepoIfStatus(model::Repo& repo, std::string_view expected,
                                                  const Notice* notice) const {
  repo.updated_at = model::Time::Now();
  // The same stamp goes into the row and to the fan-out, which looks for a record with exactly
  // this updated_at. Two separate clock readings would leave the notices unsent.
  const std::string stamp = model::FormatStored(repo.updated_at);
  const auto args = rows::RepoArgs(repo, stamp, repo.id, expected);
  return rows::RepoUpdatedIf(
      WriteNotified(pg_, kUpdateIfSql, args, notice, repo.updated_at, repo.id, stamp));
}

std::unique_ptr<LifecycleStore> NewPgLifecycleStore(PgDatabase& pg) {
  return std::make_unique<PgLifecycleStore>(pg);
}

}  // namespace korvane::db
