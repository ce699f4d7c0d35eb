/*
 * Lets several service instances share the repos table by taking time-limited claims on its rows.
 * A claim writes the holder, a lease end and a raised generation in one statement, and in the same
 * statement marks the running deployments of a dead holder as interrupted. Claim and ClaimIds both
 * go through one helper that assembles the SQL, with or without caps; the holder then extends the
 * claim with Renew, checks it with Holds and gives it up with Release. Repo leases are written and
 * compared with the database's now(), so the instances' clocks need not agree on them. Failed and
 * ResetForRetry form a separate pair that puts a failed record back in the queue once.
 */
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
// With no ids to leave out, $4 is the empty array, = ANY is false for each row and the NOT lets
// them all through.
constexpr std::string_view kClaimWaiting =
    "status IN ('need_to_deploy', 'deploying') AND NOT (id = ANY($4::bigint[]))\n"
    "  ORDER BY id LIMIT $2";
// The test on $2 is true for any list length. It is there to mention the parameter: PostgreSQL
// cannot settle the type of a $2 that the statement skips while using $3 and later ones.
constexpr std::string_view kClaimListed =
    "id = ANY($4::bigint[]) AND $2::bigint >= 0\n  ORDER BY id";
// With caps ($8 per user, $9 in all; 0: none): the records that fit are chosen first, counting
// the live claims of every instance, previews' jobs too (a preview's under its repository's
// user; $10 the time now in milliseconds, as preview leases are kept), then locked as above.
// Run after kClaimCapLockSql in one transaction, so that the count is read after every earlier
// capped claim committed.
constexpr std::string_view kCappedHead = R"(
WITH live AS (
  SELECT COALESCE(user_id, '') AS owner FROM repos
  WHERE claimed_by IS NOT NULL AND lease_until >= now()
  UNION ALL
  SELECT COALESCE(r.user_id, '') FROM previews p LEFT JOIN repos r ON r.id = p.repo_id
  WHERE p.claimed_by IS NOT NULL AND p.lease_until >= $10::bigint
), ranked AS (
  SELECT id, COALESCE(user_id, '') AS owner,
    row_number() OVER (PARTITION BY COALESCE(user_id, '') ORDER BY id) AS n
  FROM repos WHERE (lease_until IS NULL OR lease_until < now()) AND )";
// The same filters as the uncapped pair, without ORDER BY and LIMIT, because ranking must see all
// the matching rows before kCappedChoice cuts them down.
constexpr std::string_view kCappedWaiting =
    "status IN ('need_to_deploy', 'deploying') AND NOT (id = ANY($4::bigint[]))";
constexpr std::string_view kCappedListed = "id = ANY($4::bigint[])";
// With $8 = 3 and one live claim of a user, that user's waiting rows n = 1 and 2 fit (1+1, 2+1)
// and n = 3 does not. With $9 = 5 and four live claims, at most one row is left overall. When $9
// is 0 the CASE gives NULL, which LEAST ignores, so $2 alone limits. Rows without an owner escape
// the per-user cap but count in the total. The lease test is repeated in candidates because only
// that query's conditions are checked again when a row is locked.
constexpr std::string_view kCappedChoice = R"(
), eligible AS (
  SELECT id FROM ranked r
  WHERE $8::bigint <= 0 OR r.owner = ''
     OR r.n + (SELECT count(*) FROM live l WHERE l.owner = r.owner) <= $8::bigint
  ORDER BY id
  LIMIT LEAST($2::bigint, CASE WHEN $9::bigint > 0
                               THEN GREATEST(0, $9::bigint - (SELECT count(*) FROM live)) END)
), candidates AS (
  SELECT id, status FROM repos
  WHERE id IN (SELECT id FROM eligible) AND (lease_until IS NULL OR lease_until < now())
  ORDER BY id)";
// Shared ending of both variants, which leave the candidates query open for it. c.status is the
// status before the update and r.status the one after: a dead 'deploying' job returns status
// 'need_to_deploy' with was = 'deploying', so the third column is true. A 'need_to_deploy' row
// also counts as recovered if a running deployment of it was interrupted. The final ORDER BY is
// needed because RETURNING promises no order.
constexpr std::string_view kClaimSqlTail = R"(
  FOR UPDATE SKIP LOCKED
), claimed AS (
  UPDATE repos r SET claimed_by = $1,
    lease_until = now() + $3::bigint * interval '1 millisecond',
    claim_gen = r.claim_gen + 1, claimed_at = now(),
    status = CASE WHEN r.status = 'deploying' THEN 'need_to_deploy' ELSE r.status END,
    updated_at = CASE WHEN r.status = 'deploying' THEN $5 ELSE r.updated_at END
  FROM candidates c WHERE r.id = c.id
  RETURNING r.id, r.status, c.status AS was, r.claim_gen
), interrupted AS (
  UPDATE deployments SET state = 'interrupted', finished_at = $5,
    log = CASE WHEN log IS NULL THEN convert_to($6::text, 'UTF8')
               ELSE log || convert_to($7::text, 'UTF8') END
  WHERE state = 'running' AND repo_id IN (SELECT id FROM claimed)
  RETURNING repo_id
)
SELECT id, status, was = 'deploying' OR id IN (SELECT repo_id FROM interrupted), claim_gen
FROM claimed ORDER BY id
)";

// Neither this nor kHoldsSql looks at lease_until: a claim whose lease ran out still belongs to
// its holder until another instance takes it. The generation in kHoldsSql tells apart two claims
// by the same instance, such as 7 before a takeover and 9 after claiming the row back.
constexpr std::string_view kGenerationSql =
    "SELECT claim_gen FROM repos WHERE id = $1 AND claimed_by = $2";
constexpr std::string_view kHoldsSql =
    "SELECT 1 FROM repos WHERE id = $1 AND claimed_by = $2 AND claim_gen = $3";

// Extends by holder, not by lease, so an expired claim that nobody took can be revived. Ids absent
// from the returned rows are no longer held by the instance.
constexpr std::string_view kRenewSql = R"(
UPDATE repos SET lease_until = now() + $3::bigint * interval '1 millisecond'
WHERE claimed_by = $1 AND id = ANY($2::bigint[])
RETURNING id
)";

// The holder test makes a late release harmless to whoever took the row over. claim_gen is left
// alone, so the next claim still gets a higher number than the released one.
constexpr std::string_view kReleaseSql = R"(
UPDATE repos SET claimed_by = NULL, lease_until = NULL WHERE id = $1 AND claimed_by = $2
)";

constexpr std::string_view kFailedSql = R"(
SELECT id, updated_at FROM repos WHERE status = 'err' ORDER BY id
)";

// A compare-and-set on updated_at: of several callers that read the same failure, the first update
// changes both status and stamp, and the others then match no row.
constexpr std::string_view kResetSql = R"(
UPDATE repos SET status = 'need_to_deploy', last_error = NULL, updated_at = $2
WHERE id = $1 AND status = 'err' AND updated_at = $3
)";

// Returns std::unexpected rather than a Result, so the same call serves functions with different
// value types and those returning a plain Status.
std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {}", operation), cause));
}

// An array of bigint in PostgreSQL's text form: {1,2,3}.
std::string arrayText(std::span<const std::int64_t> ids) {
  // Doubled braces are fmt's escape for literal ones, so the format is a brace, the joined ids and
  // a brace. No ids give {}, PostgreSQL's empty array.
  return fmt::format("{{{}}}", fmt::join(ids, ","));
}

// Which records a claim takes: the waiting ones up to a number, or listed ones.
enum class Pick { kWaiting, kListed };

// Common path of Claim and ClaimIds. For kWaiting, ids are those to leave out; for kListed, the
// only ones allowed. limit must not be negative, which both callers ensure.
Result<std::vector<ClaimedRecord>> claim(PgDatabase& pg, Pick pick, std::string_view instance,
                                         std::int64_t limit, std::chrono::milliseconds lease,
                                         std::span<const std::int64_t> ids, ClaimCaps caps) {
  // A cap of 0 means none, so one positive cap is enough to need the longer statement; the other
  // is then ignored inside the SQL.
  const bool capped = caps.total > 0 || caps.per_user > 0;
  const bool waiting = pick == Pick::kWaiting;
  const std::string sql =
      capped ? fmt::format("{}{}{}{}", kCappedHead, waiting ? kCappedWaiting : kCappedListed,
                           kCappedChoice, kClaimSqlTail)
             : fmt::format("{}{}{}", kClaimSqlHead, waiting ? kClaimWaiting : kClaimListed,
                           kClaimSqlTail);
  const std::string listed = arrayText(ids);
  const std::string now = model::FormatStored(model::Time::Now());
  // The order here is the $1 to $7 numbering of the statements above.
  std::vector<Arg> args = {instance,        limit, static_cast<std::int64_t>(lease.count()),
                           listed,          now,   kInterruptedLog,
                           kInterruptedNote};
  // $8 to $10 are added only for the capped text, as PostgreSQL rejects a bind whose parameter
  // count differs from the statement's. Nanoseconds divided by 1'000'000 give the milliseconds
  // that preview leases use.
  if (capped) {
    args.emplace_back(caps.per_user);
    args.emplace_back(caps.total);
    args.emplace_back(model::Time::Now().UnixNanos() / 1'000'000);
  }
  // Stays in place as the error if the transaction returns some number of results other than two.
  Result<PgResult> rows = std::unexpected(Error{"sql: no result for the statement"});
  if (!capped) {
    rows = pg.pool().Exec(sql, args);
  } else if (Result<PgLease> lease_conn = pg.pool().Acquire(); !lease_conn) {
    rows = std::unexpected(lease_conn.error());
  } else {
    // Lock and claim have to share one connection and one transaction: the lock must last until
    // the claim commits, and the count must come from a later statement than the lock, whose
    // snapshot can see what the previous holder committed.
    const PgStatement statements[] = {PgStatement{.sql = std::string(kClaimCapLockSql)},
                                      PgStatement{.sql = sql, .args = OwnedArgs(args)}};
    Result<std::vector<PgResult>> results = (*lease_conn)->ExecTransaction(statements);
    if (!results) {
      rows = std::unexpected(results.error());
    } else if (results->size() == 2) {
      // Index 0 is the lock's own result; the claimed rows are in index 1.
      rows = std::move((*results)[1]);
    }
  }
  if (!rows) return fail("claim repos", rows.error());
  std::vector<ClaimedRecord> claimed;
  claimed.reserve(static_cast<std::size_t>(rows->Rows()));
  for (int i = 0; i < rows->Rows(); ++i) {
    Result<std::int64_t> id = rows->Int64(i, 0);
    if (!id) return fail("claim repos", id.error());
    Result<std::int64_t> generation = rows->Int64(i, 3);
    if (!generation) return fail("claim repos", generation.error());
    ClaimedRecord record{.id = *id,
                         .status = std::string(rows->Text(i, 1)),
                         .recovered = rows->Text(i, 2) == "t",
                         .generation = *generation};
    if (record.recovered) {
      logging::Logf("Recovered interrupted deployment of repo {}", record.id);
    }
    claimed.push_back(std::move(record));
  }
  return claimed;
}

}  // namespace

// Keeps no claim state of its own: what is held lives in the table, so separate stores on one
// database, in one process or several, see the same claims.
class PgClaimStore final : public ClaimStore {
 public:
  explicit PgClaimStore(PgDatabase& pg) : pg_(pg) {}
  model::Result<std::vector<ClaimedRecord>> Claim(std::string_view instance, std::int64_t limit,
                                                  std::chrono::milliseconds lease,
                                                  std::span<const std::int64_t> exclude,
                                                  ClaimCaps caps) const override;
  model::Result<std::vector<ClaimedRecord>> ClaimIds(std::string_view instance,
                                                     std::span<const std::int64_t> ids,
                                                     std::chrono::milliseconds lease,
                                                     ClaimCaps caps) const override;
  model::Result<std::optional<std::int64_t>> Generation(std::int64_t id,
                                                        std::string_view instance) const override;
  model::Result<bool> Holds(const Fence& fence) const override;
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

Result<std::vector<ClaimedRecord>> PgClaimStore::Claim(std::string_view instance,
                                                       std::int64_t limit,
                                                       std::chrono::milliseconds lease,
                                                       std::span<const std::int64_t> exclude,
                                                       ClaimCaps caps) const {
  // Nothing asked for means nothing sent; a negative LIMIT would be an error in PostgreSQL.
  if (limit <= 0) return std::vector<ClaimedRecord>{};
  return claim(pg_, Pick::kWaiting, instance, limit, lease, exclude, caps);
}

Result<std::vector<ClaimedRecord>> PgClaimStore::ClaimIds(std::string_view instance,
                                                          std::span<const std::int64_t> ids,
                                                          std::chrono::milliseconds lease,
                                                          ClaimCaps caps) const {
  if (ids.empty()) return std::vector<ClaimedRecord>{};
  // The list's length serves as the limit, so in the capped statement only the caps can shorten
  // the selection, never $2.
  return claim(pg_, Pick::kListed, instance, static_cast<std::int64_t>(ids.size()), lease, ids,
               caps);
}

Result<std::optional<std::int64_t>> PgClaimStore::Generation(std::int64_t id,
                                                             std::string_view instance) const {
  const Arg args[] = {id, instance};
  Result<PgResult> rows = pg_.pool().Exec(kGenerationSql, args);
  if (!rows) return fail("read claim", rows.error());
  // No row is an answer, not an error: the instance does not hold this record, or the record does
  // not exist.
  if (rows->Rows() == 0) return std::optional<std::int64_t>{};
  Result<std::int64_t> generation = rows->Int64(0, 0);
  if (!generation) return fail("read claim", generation.error());
  return std::optional<std::int64_t>(*generation);
}

Result<bool> PgClaimStore::Holds(const Fence& fence) const {
  // A fence already known to be lost is answered without asking the database, so a later claim of
  // the row cannot bring it back.
  if (fence.lost) return false;
  const Arg args[] = {fence.repo_id, std::string_view(fence.instance), fence.generation};
  Result<PgResult> rows = pg_.pool().Exec(kHoldsSql, args);
  // A failed query says nothing about who holds the row, so it is reported as an error and the
  // fence is not marked.
  if (!rows) return fail("read claim", rows.error());
  if (rows->Rows() == 0) {
    // No match means the claim was released or taken over, or that the row is gone. The fence is
    // told, so that other users of it can learn this too.
    fence.Lose();
    return false;
  }
  return true;
}

// Returns the ids still held, in no particular order. A caller compares them with what it asked
// for to find the claims it has lost.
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

// Succeeds even when no row matched; releasing a claim that was never held or has passed to
// another instance changes nothing.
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
    // The stamp is kept as the exact stored text, because ResetForRetry compares it for equality.
    failed.push_back({.id = *id, .updated_at = std::string(rows->Text(i, 1))});
  }
  return failed;
}

// True for the one caller whose read_updated_at still matched a record in 'err'; false, not an
// error, for one that came too late.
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
