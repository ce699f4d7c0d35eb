/*
 * Keeps each repository's numbered deployments from open to close, with their logs. Open assigns
 * the next number and fills in the caller's Deployment, SaveLog stores a log while the deployment
 * is in a given state, Close writes the outcome, and Reopen sets the row running again. Reads
 * share one helper that turns each row into a Deployment. Logs travel as hex in both directions,
 * and List leaves them out.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/base/hex.h"
#include "internal/db/postgres/database.h"
#include "internal/db/postgres/scan.h"
#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The next number is taken inside the insert. Two instances opening at once for one
// repository both read the same maximum; the unique index lets one row in and the other
// insert does nothing (no row returned), so that caller takes the next number again.
constexpr std::string_view kOpenSql = R"(
	INSERT INTO deployments (repo_id, number, kind, state, note, image_tag, started_at)
	SELECT $1, COALESCE(MAX(number), 0) + 1, $2, $3, $4, $5, $6 FROM deployments WHERE repo_id = $1
	ON CONFLICT (repo_id, number) DO NOTHING
	RETURNING id, number
)";

// Each try loses only to an open that committed meanwhile, so this bounds the losses to
// that many concurrent openers of one repository.
constexpr int kOpenTries = 64;

// Keeps a window of numbers, not a count of rows: with 10 as the highest and a keep of 3, numbers
// up to 7 go and 8 to 10 stay, even if some of these are missing.
constexpr std::string_view kPruneSql = R"(
	DELETE FROM deployments WHERE repo_id = $1 AND number <= (
		SELECT MAX(number) FROM deployments WHERE repo_id = $1) - $2
)";

// Spares the newest succeeded build and the target of a waiting rollback: with 10 as the highest,
// a keep of 3, newest succeeded build 5 and a rollback to 2, everything up to 7 goes except 5 and
// 2. Both NULL guards matter, since a comparison with NULL is never true and would stop the whole
// delete. COALESCE gives 0, a number Open never assigns, and IS NOT NULL keeps NULLs out of the
// NOT IN list.
constexpr std::string_view kPruneKeepingTargetsSql = R"(
	DELETE FROM deployments WHERE repo_id = $1 AND number <= (
		SELECT MAX(number) FROM deployments WHERE repo_id = $1) - $2
	AND number <> COALESCE((SELECT MAX(number) FROM deployments
		WHERE repo_id = $1 AND kind = 'build' AND state = 'succeeded'), 0)
	AND number NOT IN (SELECT number FROM deploy_requests
		WHERE repo_id = $1 AND kind = 'rollback' AND number IS NOT NULL)
)";

// Clears just the finish time; the error, image tag and log of the earlier run stay in the row
// until they are written again.
constexpr std::string_view kReopenSql =
    "UPDATE deployments SET state = $1, finished_at = NULL WHERE id = $2";

// The log is bytes, sent and read as hex so that no byte is interpreted on the way.
constexpr std::string_view kCloseSql = R"(
	UPDATE deployments SET state = $1, error = $2, image_tag = $3, finished_at = $4,
		log = decode($5, 'hex')
	WHERE id = $6
)";

// The state test keeps a late save from overwriting the log once the deployment has moved on.
constexpr std::string_view kSaveLogSql =
    "UPDATE deployments SET log = decode($1, 'hex') WHERE id = $2 AND state = $3";

// A deployment with no log gets $3 as its whole log; one with a partial log keeps it and has $4
// appended.
constexpr std::string_view kRecoverSql = R"(
	UPDATE deployments SET state = $1, finished_at = $2,
		log = CASE WHEN log IS NULL THEN decode($3, 'hex') ELSE log || decode($4, 'hex') END
	WHERE state = $5
)";

constexpr std::string_view kSelect =
    "SELECT id, repo_id, number, kind, state, note, image_tag, error, started_at, finished_at";

// In the order of kSelect, with log last, where Get and Latest add the encoded log. Changing one
// list means changing the other.
constexpr std::string_view kColumns[] = {"id",         "repo_id",     "number",    "kind",
                                         "state",      "note",        "image_tag", "error",
                                         "started_at", "finished_at", "log"};

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} deployment", operation), cause));
}

Result<Deployment> scanRow(const PgResult& result, int row, bool with_log) {
  PgRowScanner scan(result, row, kColumns);
  return rows::ScanDeployment(scan, with_log);
}

Result<std::vector<Deployment>> query(PgDatabase& pg, const std::string& sql,
                                      std::span<const Arg> args, bool with_log) {
  Result<PgResult> result = pg.pool().Exec(sql, args);
  if (!result) return std::unexpected(result.error());
  std::vector<Deployment> rows;
  rows.reserve(static_cast<std::size_t>(result->Rows()));
  for (int row = 0; row < result->Rows(); ++row) {
    Result<Deployment> d = scanRow(*result, row, with_log);
    if (!d) return std::unexpected(d.error());
    rows.push_back(std::move(*d));
  }
  return rows;
}

}  // namespace

class PgDeploymentStore final : public DeploymentStore {
 public:
  explicit PgDeploymentStore(PgDatabase& pg) : pg_(pg) {}
  model::Status Open(Deployment& d) const override;
  model::Status Prune(std::int64_t repo_id, std::int64_t keep, bool keep_targets) const override;
  model::Status Reopen(Deployment& d) const override;
  model::Status Close(Deployment& d) const override;
  model::Result<std::vector<Deployment>> List(std::int64_t repo_id) const override;
  model::Result<std::optional<Deployment>> Get(std::int64_t repo_id,
                                               std::int64_t number) const override;
  model::Result<std::optional<Deployment>> Latest(std::int64_t repo_id) const override;
  model::Result<bool> SaveLog(std::int64_t id, std::string_view state,
                              std::string_view log) const override;
  model::Result<std::int64_t> RecoverInterrupted() const override;

 private:
  PgDatabase& pg_;
};

// Retries until a number is won, reading the maximum anew each time. Except for the default kind,
// `d` is changed only after the insert succeeded, so a failed open leaves its id and number as
// they were.
Status PgDeploymentStore::Open(Deployment& d) const {
  if (d.kind.empty()) d.kind = std::string(kDeploymentKindBuild);
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  const Arg args[] = {
      d.repo_id, d.kind, kDeploymentRunning, TextOrNull(d.note), TextOrNull(d.image_tag), stamp};
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    Result<PgResult> res = pg_.Write(kOpenSql, args);
    if (!res) return fail("open", res.error());
    if (res->Rows() == 0) continue;  // another open took this number first
    Result<std::int64_t> id = res->Int64(0, 0);
    if (!id) return fail("open", id.error());
    Result<std::int64_t> number = res->Int64(0, 1);
    if (!number) return fail("open", number.error());
    d.id = *id;
    d.number = *number;
    d.state = std::string(kDeploymentRunning);
    d.started_at = now;
    d.finished_at.reset();
    return {};
  }
  return fail("open", Error{"the next number kept being taken"});
}

Status PgDeploymentStore::Prune(std::int64_t repo_id, std::int64_t keep, bool keep_targets) const {
  // A keep of 0 or less means no pruning. Without this check, 0 would make kPruneSql match every
  // number up to the highest and empty the history, and the next open would start again at 1.
  if (keep <= 0) return {};
  const Arg args[] = {repo_id, keep};
  if (Result<PgResult> res = pg_.Write(keep_targets ? kPruneKeepingTargetsSql : kPruneSql, args);
      !res) {
    return fail("prune", res.error());
  }
  return {};
}

Status PgDeploymentStore::Reopen(Deployment& d) const {
  const Arg args[] = {kDeploymentRunning, d.id};
  Result<PgResult> res = pg_.Write(kReopenSql, args);
  if (!res) return fail("reopen", res.error());
  // An UPDATE of a missing id succeeds with no rows, so the count is the only sign that the
  // deployment is gone.
  if (res->Affected() == 0) return fail("reopen", Error{"no rows affected, deployment not found"});
  d.state = std::string(kDeploymentRunning);
  d.finished_at.reset();
  return {};
}

// Stores the state the caller has put in d.state, whatever the stored one is. The log column is
// written every time, so `d.log` must hold the full log: left unset, it replaces a log stored by
// SaveLog with NULL.
Status PgDeploymentStore::Close(Deployment& d) const {
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  std::optional<std::string> log_hex;
  if (d.log) log_hex = base::HexEncode(*d.log);
  const Arg args[] = {d.state, TextOrNull(d.error), TextOrNull(d.image_tag),
                      stamp,   TextOrNull(log_hex), d.id};
  Result<PgResult> res = pg_.Write(kCloseSql, args);
  if (!res) return fail("close", res.error());
  if (res->Affected() == 0) return fail("close", Error{"no rows affected, deployment not found"});
  d.finished_at = now;
  return {};
}

Result<std::vector<Deployment>> PgDeploymentStore::List(std::int64_t repo_id) const {
  // Built once, on first use, and shared by later calls.
  static const std::string sql =
      fmt::format("{} FROM deployments WHERE repo_id = $1 ORDER BY number DESC", kSelect);
  const Arg args[] = {repo_id};
  Result<std::vector<Deployment>> rows = query(pg_, sql, args, false);
  if (!rows) return fail("list", rows.error());
  return rows;
}

// Numbers are unique within a repository, so at most one row comes back. This read includes the
// log.
Result<std::optional<Deployment>> PgDeploymentStore::Get(std::int64_t repo_id,
                                                         std::int64_t number) const {
  static const std::string sql = fmt::format(
      "{}, encode(log, 'hex') FROM deployments WHERE repo_id = $1 AND number = $2", kSelect);
  const Arg args[] = {repo_id, number};
  return rows::FirstDeployment(query(pg_, sql, args, true));
}

Result<std::optional<Deployment>> PgDeploymentStore::Latest(std::int64_t repo_id) const {
  static const std::string sql = fmt::format(
      "{}, encode(log, 'hex') FROM deployments WHERE repo_id = $1 ORDER BY number DESC LIMIT 1",
      kSelect);
  const Arg args[] = {repo_id};
  return rows::FirstDeployment(query(pg_, sql, args, true));
}

// Returns false, not an error, when the id is gone or the deployment is no longer in `state`.
Result<bool> PgDeploymentStore::SaveLog(std::int64_t id, std::string_view state,
                                        std::string_view log) const {
  const std::string log_hex = base::HexEncode(log);
  const Arg args[] = {std::string_view(log_hex), id, state};
  Result<PgResult> res = pg_.Write(kSaveLogSql, args);
  if (!res) return fail("save", res.error());
  return res->Affected() > 0;
}

// Closes every running row of all repositories and returns how many there were, so it belongs
// where no deployment is in progress.
Result<std::int64_t> PgDeploymentStore::RecoverInterrupted() const {
  const std::string stamp = model::FormatStored(model::Time::Now());
  static const std::string log_hex = base::HexEncode(kInterruptedLog);
  static const std::string note_hex = base::HexEncode(kInterruptedNote);
  const Arg args[] = {kDeploymentInterrupted, stamp, std::string_view(log_hex),
                      std::string_view(note_hex), kDeploymentRunning};
  Result<PgResult> res = pg_.Write(kRecoverSql, args);
  if (!res) return fail("recover", res.error());
  return res->Affected();
}

std::unique_ptr<DeploymentStore> NewPgDeploymentStore(PgDatabase& pg) {
  return std::make_unique<PgDeploymentStore>(pg);
}

}  // namespace korvane::db
