#include <fmt/format.h>

#include <utility>

#include "internal/db/postgres/database.h"
#include "internal/logging/log.h"

namespace korvane::db {
namespace {

using model::Error;
using model::Result;
using model::Status;

// The claim itself and what it recovers, in one statement so that a crash between them
// cannot leave a claimed record whose dead job still shows as running. $1 instance, $2 limit,
// $3 lease in milliseconds, $4 ids (left out, or the only ones), $5 the stored time now,
// $6 the log of a deployment whose log was lost, $7 the note after the lines of one that has
// some. The candidates' locks are taken with SKIP
// LOCKED, so callers at the same moment take different rows; a row another caller claimed
// and committed meanwhile is checked again and no longer qualifies.
constexpr std::string_view kClaimSqlHead = R"(
WITH candidates AS (
  SELECT id, status FROM repos
  WHERE (lease_until IS NULL OR lease_until < now()) AND )";
constexpr std::string_view kClaimWaiting =
    "status IN ('need_to_deploy', 'deploying') AND NOT (id = ANY($4::bigint[]))\n"
    "  ORDER BY id LIMIT $2";
constexpr std::string_view kClaimListed =
    "id = ANY($4::bigint[]) AND $2::bigint >= 0\n  ORDER BY id";
constexpr std::string_view kClaimSqlTail = R"(
  FOR UPDATE SKIP LOCKED
), claimed AS (
  UPDATE repos r SET claimed_by = $1,
    lease_until = now() + $3::bigint * interval '1 millisecond',
    status = CASE WHEN r.status = 'deploying' THEN 'need_to_deploy' ELSE r.status END,
    updated_at = CASE WHEN r.status = 'deploying' THEN $5 ELSE r.updated_at END
  FROM candidates c WHERE r.id = c.id
  RETURNING r.id, r.status, c.status AS was
), interrupted AS (
  UPDATE deployments SET state = 'interrupted', finished_at = $5,
    log = CASE WHEN log IS NULL THEN convert_to($6::text, 'UTF8')
               ELSE log || convert_to($7::text, 'UTF8') END
  WHERE state = 'running' AND repo_id IN (SELECT id FROM claimed)
  RETURNING repo_id
)
SELECT id, status, was = 'deploying' OR id IN (SELECT repo_id FROM interrupted)
FROM claimed ORDER BY id
)";

constexpr std::string_view kRenewSql = R"(
UPDATE repos SET lease_until = now() + $3::bigint * interval '1 millisecond'
WHERE claimed_by = $1 AND id = ANY($2::bigint[])
RETURNING id
)";

constexpr std::string_view kReleaseSql = R"(
UPDATE repos SET claimed_by = NULL, lease_until = NULL WHERE id = $1 AND claimed_by = $2
)";

constexpr std::string_view kFailedSql = R"(
SELECT id, updated_at FROM repos WHERE status = 'err' ORDER BY id
)";

constexpr std::string_view kResetSql = R"(
UPDATE repos SET status = 'need_to_deploy', last_error = NULL, updated_at = $2
WHERE id = $1 AND status = 'err' AND updated_at = $3
)";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {}", operation), cause));
}

// An array of bigint in PostgreSQL's text form: {1,2,3}.
std::string arrayText(std::span<const std::int64_t> ids) {
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

Result<std::vector<ClaimedRecord>> claim(PgDatabase& pg, std::string_view where,
                                         std::string_view instance, std::int64_t limit,
                                         std::chrono::milliseconds lease,
                                         std::span<const std::int64_t> ids) {
  const std::string sql = fmt::format("{}{}{}", kClaimSqlHead, where, kClaimSqlTail);
  const std::string listed = arrayText(ids);
  const std::string now = model::FormatStored(model::Time::Now());
  const Arg args[] = {instance,        limit, static_cast<std::int64_t>(lease.count()),
                      listed,          now,   kInterruptedLog,
                      kInterruptedNote};
  Result<PgResult> rows = pg.pool().Exec(sql, args);
  if (!rows) return fail("claim repos", rows.error());
  std::vector<ClaimedRecord> claimed;
  claimed.reserve(static_cast<std::size_t>(rows->Rows()));
  for (int i = 0; i < rows->Rows(); ++i) {
    Result<std::int64_t> id = rows->Int64(i, 0);
    if (!id) return fail("claim repos", id.error());
    ClaimedRecord record{
        .id = *id, .status = std::string(rows->Text(i, 1)), .recovered = rows->Text(i, 2) == "t"};
    if (record.recovered) {
      logging::Logf("Recovered interrupted deployment of repo {}", record.id);
    }
    claimed.push_back(std::move(record));
  }
  return claimed;
}

}  // namespace

class PgClaimStore final : public ClaimStore {
 public:
  explicit PgClaimStore(PgDatabase& pg) : pg_(pg) {}
  model::Result<std::vector<ClaimedRecord>> Claim(
      std::string_view instance, std::int64_t limit, std::chrono::milliseconds lease,
      std::span<const std::int64_t> exclude) const override;
  model::Result<std::vector<ClaimedRecord>> ClaimIds(
      std::string_view instance, std::span<const std::int64_t> ids,
      std::chrono::milliseconds lease) const override;
  model::Result<std::vector<std::int64_t>> Renew(std::string_view instance,
                                                 std::span<const std::int64_t> ids,
                                                 std::chrono::milliseconds lease) const override;
  model::Status Release(std::int64_t id, std::string_view instance) const override;
  model::Result<std::vector<FailedRecord>> Failed() const override;
  model::Result<bool> ResetForRetry(std::int64_t id, std::string_view read_updated_at,
                                    const model::Time& now) const override;

 private:
  PgDatabase& pg_;
};

Result<std::vector<ClaimedRecord>> PgClaimStore::Claim(
    std::string_view instance, std::int64_t limit, std::chrono::milliseconds lease,
    std::span<const std::int64_t> exclude) const {
  if (limit <= 0) return std::vector<ClaimedRecord>{};
  return claim(pg_, kClaimWaiting, instance, limit, lease, exclude);
}

Result<std::vector<ClaimedRecord>> PgClaimStore::ClaimIds(std::string_view instance,
                                                          std::span<const std::int64_t> ids,
                                                          std::chrono::milliseconds lease) const {
  if (ids.empty()) return std::vector<ClaimedRecord>{};
  return claim(pg_, kClaimListed, instance, 0, lease, ids);
}

Result<std::vector<std::int64_t>> PgClaimStore::Renew(std::string_view instance,
                                                      std::span<const std::int64_t> ids,
                                                      std::chrono::milliseconds lease) const {
  if (ids.empty()) return std::vector<std::int64_t>{};
  const std::string listed = arrayText(ids);
  const Arg args[] = {instance, listed, static_cast<std::int64_t>(lease.count())};
  Result<PgResult> rows = pg_.pool().Exec(kRenewSql, args);
  if (!rows) return fail("renew claims", rows.error());
  std::vector<std::int64_t> renewed;
  for (int i = 0; i < rows->Rows(); ++i) {
    Result<std::int64_t> id = rows->Int64(i, 0);
    if (!id) return fail("renew claims", id.error());
    renewed.push_back(*id);
  }
  return renewed;
}

Status PgClaimStore::Release(std::int64_t id, std::string_view instance) const {
  const Arg args[] = {id, instance};
  Result<PgResult> res = pg_.pool().Exec(kReleaseSql, args);
  if (!res) return fail("release claim", res.error());
  return {};
}

Result<std::vector<FailedRecord>> PgClaimStore::Failed() const {
  Result<PgResult> rows = pg_.pool().Exec(kFailedSql);
  if (!rows) return fail("list failed repos", rows.error());
  std::vector<FailedRecord> failed;
  failed.reserve(static_cast<std::size_t>(rows->Rows()));
  for (int i = 0; i < rows->Rows(); ++i) {
    Result<std::int64_t> id = rows->Int64(i, 0);
    if (!id) return fail("list failed repos", id.error());
    failed.push_back({.id = *id, .updated_at = std::string(rows->Text(i, 1))});
  }
  return failed;
}

Result<bool> PgClaimStore::ResetForRetry(std::int64_t id, std::string_view read_updated_at,
                                         const model::Time& now) const {
  const std::string stamp = model::FormatStored(now);
  const Arg args[] = {id, stamp, read_updated_at};
  Result<PgResult> res = pg_.pool().Exec(kResetSql, args);
  if (!res) return fail("reset repo for retry", res.error());
  return res->Affected() == 1;
}

std::unique_ptr<ClaimStore> NewPgClaimStore(PgDatabase& pg) {
  return std::make_unique<PgClaimStore>(pg);
}

}  // namespace korvane::db
