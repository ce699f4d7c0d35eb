/*
 * Reads the work queue straight from the tables, records and previews together, so it keeps no
 * list of its own that could go stale. One statement returns the jobs in order, for one user or
 * for all; the other returns just their number. Record leases are compared with the server's
 * now(), preview leases with this process's clock, which is why both calls pass the current
 * milliseconds. Any failure, from the query or from reading a cell, comes back under one common
 * error context.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/db/postgres/database.h"

namespace korvane::db {

using model::Error;
using model::Result;

namespace {

// A live claim is a job an instance holds; claimed_at in the stored form (UTC). A preview's
// job comes after the records' among the waiting (a pass queues them after the records),
// lowest preview id first; a preview's since is its last change (its row keeps no claim time),
// and its lease is in milliseconds.
constexpr std::string_view kListSql = R"(
WITH q AS (
  SELECT r.id, r.repo_url, r.user_id, r.status, r.updated_at, r.claimed_by, r.claimed_at,
    (r.claimed_by IS NOT NULL AND r.lease_until >= now()) AS running
  FROM repos r
  WHERE ((r.claimed_by IS NOT NULL AND r.lease_until >= now())
         OR r.status IN ('need_to_deploy', 'deploying', 'restarting'))
    AND ($1::text IS NULL OR (md5(r.user_id) = md5($1) AND r.user_id = $1))
), p AS (
  SELECT p.id, p.name, p.status, p.updated_at, p.claimed_by, r.id AS repo_id, r.repo_url,
    r.user_id, (p.claimed_by IS NOT NULL AND p.lease_until >= $2::bigint) AS running
  FROM previews p JOIN repos r ON r.id = p.repo_id
  WHERE ((p.claimed_by IS NOT NULL AND p.lease_until >= $2::bigint)
         OR p.status IN ('need_to_deploy', 'deploying')
         OR (p.status = 'deleted' AND p.applied IS DISTINCT FROM 'deleted')
         OR (p.status = 'stopped' AND p.applied IS DISTINCT FROM 'scaled_to_zero'))
    AND ($1::text IS NULL OR (md5(r.user_id) = md5($1) AND r.user_id = $1))
), e AS (
  SELECT q.id, q.repo_url, q.user_id,
    CASE q.status WHEN 'restarting' THEN 'restart' WHEN 'stopped' THEN 'stop'
      WHEN 'deleted' THEN 'delete'
      ELSE CASE WHEN d.kind = 'rollback' THEN 'rollback' ELSE 'build' END END AS kind,
    q.running, CASE WHEN q.running THEN q.claimed_by END AS instance,
    CASE WHEN q.running
      THEN to_char(q.claimed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || 'Z'
      ELSE q.updated_at END AS since,
    NULL::text AS preview, q.claimed_at AS taken, 0 AS tier, q.id AS key
  FROM q LEFT JOIN deploy_requests d ON d.repo_id = q.id
  UNION ALL
  SELECT p.repo_id, p.repo_url, p.user_id,
    CASE p.status WHEN 'stopped' THEN 'stop' WHEN 'deleted' THEN 'delete' ELSE 'build' END,
    p.running, CASE WHEN p.running THEN p.claimed_by END, p.updated_at, p.name,
    CASE WHEN p.running THEN p.updated_at::timestamptz END, 1, p.id
  FROM p
)
SELECT id, repo_url, user_id, kind, running, instance, since, preview FROM e
ORDER BY running DESC, CASE WHEN running THEN taken END, tier, key
)";

// The conditions repeat those of q and p in kListSql, without the user filter, and have to change
// together with them or the count and the list drift apart. They are joined by OR within one WHERE
// per table, so a record that is both claimed and 'deploying' counts once. The time is $1 here but
// $2 in kListSql.
constexpr std::string_view kLengthSql = R"(
SELECT (SELECT count(*) FROM repos
        WHERE (claimed_by IS NOT NULL AND lease_until >= now())
           OR status IN ('need_to_deploy', 'deploying', 'restarting'))
     + (SELECT count(*) FROM previews
        WHERE (claimed_by IS NOT NULL AND lease_until >= $1::bigint)
           OR status IN ('need_to_deploy', 'deploying')
           OR (status = 'deleted' AND applied IS DISTINCT FROM 'deleted')
           OR (status = 'stopped' AND applied IS DISTINCT FROM 'scaled_to_zero'))
)";

// Whole milliseconds, the unit of previews.lease_until; the division drops the rest, so
// 1'700'000'000'123'456'789 ns gives 1'700'000'000'123.
std::int64_t nowMillis() { return model::Time::Now().UnixNanos() / 1'000'000; }

std::unexpected<Error> fail(const Error& cause) {
  return std::unexpected(Error::Wrap("failed to list queue", cause));
}

class PgQueueStore final : public QueueStore {
 public:
  explicit PgQueueStore(PgDatabase& pg) : pg_(pg) {}

  // Without a user_id, $1 is NULL and the filter in both halves of the statement lets every user's
  // jobs through.
  Result<std::vector<QueueEntry>> List(const std::optional<std::string>& user_id) const override {
    const Arg args[] = {TextOrNull(user_id), nowMillis()};
    Result<PgResult> rows = pg_.pool().Exec(kListSql, args);
    if (!rows) return fail(rows.error());
    std::vector<QueueEntry> entries;
    entries.reserve(static_cast<std::size_t>(rows->Rows()));
    for (int i = 0; i < rows->Rows(); ++i) {
      // An id that cannot be read fails the whole call; the entries built so far are dropped, not
      // returned as a partial queue.
      Result<std::int64_t> id = rows->Int64(i, 0);
      if (!id) return fail(id.error());
      // Cells are read by position, so 0 to 7 must follow the final SELECT of kListSql. A boolean
      // arrives as the text "t" or "f". The instance is NULL for a waiting job, the preview NULL
      // for a record's own job.
      entries.push_back({.repo_id = *id,
                         .repo_url = std::string(rows->Text(i, 1)),
                         .user_id = rows->OptionalText(i, 2),
                         .kind = std::string(rows->Text(i, 3)),
                         .running = rows->Text(i, 4) == "t",
                         .instance = rows->OptionalText(i, 5),
                         .since = std::string(rows->Text(i, 6)),
                         .preview = rows->OptionalText(i, 7)});
    }
    return entries;
  }

  Result<std::int64_t> Length() const override {
    const Arg args[] = {nowMillis()};
    Result<PgResult> rows = pg_.pool().Exec(kLengthSql, args);
    if (!rows) return fail(rows.error());
    // A sum of two scalar counts gives exactly one row, even over empty tables; the check keeps
    // the read of cell (0, 0) within the result.
    if (rows->Rows() != 1) return fail(Error{"no count returned"});
    Result<std::int64_t> n = rows->Int64(0, 0);
    if (!n) return fail(n.error());
    return *n;
  }

 private:
  // Borrowed, not owned: the database has to outlive the store.
  PgDatabase& pg_;
};

}  // namespace

std::unique_ptr<QueueStore> NewPgQueueStore(PgDatabase& pg) {
  return std::make_unique<PgQueueStore>(pg);
}

}  // namespace korvane::db
