#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/db/postgres/database.h"

namespace korvane::db {

using model::Error;
using model::Result;

namespace {

// A live claim is a job an instance holds; claimed_at in the stored form (UTC).
constexpr std::string_view kListSql = R"(
WITH q AS (
  SELECT r.id, r.repo_url, r.user_id, r.status, r.updated_at, r.claimed_by, r.claimed_at,
    (r.claimed_by IS NOT NULL AND r.lease_until >= now()) AS running
  FROM repos r
  WHERE ((r.claimed_by IS NOT NULL AND r.lease_until >= now())
         OR r.status IN ('need_to_deploy', 'deploying', 'restarting'))
    AND ($1::text IS NULL OR (md5(r.user_id) = md5($1) AND r.user_id = $1))
)
SELECT q.id, q.repo_url, q.user_id,
  CASE q.status WHEN 'restarting' THEN 'restart' WHEN 'stopped' THEN 'stop'
    WHEN 'deleted' THEN 'delete'
    ELSE CASE WHEN d.kind = 'rollback' THEN 'rollback' ELSE 'build' END END,
  q.running, CASE WHEN q.running THEN q.claimed_by END,
  CASE WHEN q.running
    THEN to_char(q.claimed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') || 'Z'
    ELSE q.updated_at END
FROM q LEFT JOIN deploy_requests d ON d.repo_id = q.id
ORDER BY q.running DESC, CASE WHEN q.running THEN q.claimed_at END, q.id
)";

constexpr std::string_view kLengthSql = R"(
SELECT count(*) FROM repos
WHERE (claimed_by IS NOT NULL AND lease_until >= now())
   OR status IN ('need_to_deploy', 'deploying', 'restarting')
)";

std::unexpected<Error> fail(const Error& cause) {
  return std::unexpected(Error::Wrap("failed to list queue", cause));
}

class PgQueueStore final : public QueueStore {
 public:
  explicit PgQueueStore(PgDatabase& pg) : pg_(pg) {}

  Result<std::vector<QueueEntry>> List(const std::optional<std::string>& user_id) const override {
    const Arg args[] = {TextOrNull(user_id)};
    Result<PgResult> rows = pg_.pool().Exec(kListSql, args);
    if (!rows) return fail(rows.error());
    std::vector<QueueEntry> entries;
    entries.reserve(static_cast<std::size_t>(rows->Rows()));
    for (int i = 0; i < rows->Rows(); ++i) {
      Result<std::int64_t> id = rows->Int64(i, 0);
      if (!id) return fail(id.error());
      entries.push_back({.repo_id = *id,
                         .repo_url = std::string(rows->Text(i, 1)),
                         .user_id = rows->OptionalText(i, 2),
                         .kind = std::string(rows->Text(i, 3)),
                         .running = rows->Text(i, 4) == "t",
                         .instance = rows->OptionalText(i, 5),
                         .since = std::string(rows->Text(i, 6))});
    }
    return entries;
  }

  Result<std::int64_t> Length() const override {
    Result<PgResult> rows = pg_.pool().Exec(kLengthSql);
    if (!rows) return fail(rows.error());
    if (rows->Rows() != 1) return fail(Error{"no count returned"});
    Result<std::int64_t> n = rows->Int64(0, 0);
    if (!n) return fail(n.error());
    return *n;
  }

 private:
  PgDatabase& pg_;
};

}  // namespace

std::unique_ptr<QueueStore> NewPgQueueStore(PgDatabase& pg) {
  return std::make_unique<PgQueueStore>(pg);
}

}  // namespace korvane::db
