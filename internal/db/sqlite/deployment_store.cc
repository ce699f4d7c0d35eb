/*
 * Keeps the numbered deployment history of each repo. Open inserts a running row and fills in the
 * caller's Deployment, whose id Close and Reopen then use to find the row; SaveLog stores a log
 * while the row is in a given state, and RecoverInterrupted ends rows left running. Reads go
 * through query, which scans each row with a new DeploymentScanner in the order of kColumns. List
 * leaves the logs out, while Get and Latest load them.
 */
#include <fmt/format.h>

#include <utility>
#include <variant>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The next number is taken inside the insert itself, so that two opens never share one.
constexpr std::string_view kOpenSql = R"(
	INSERT INTO deployments (repo_id, number, kind, state, note, image_tag, started_at)
	SELECT ?, COALESCE(MAX(number), 0) + 1, ?, ?, ?, ?, ? FROM deployments WHERE repo_id = ?
)";

// The insert computes the number in SQL, so Open has to read it back by row id.
constexpr std::string_view kNumberSql = "SELECT number FROM deployments WHERE id = ?";

// With newest number 12 and keep 5, numbers up to 7 go and 8 to 12 stay. Numbers are compared, not
// rows counted, so gaps leave fewer than `keep` rows. Without deployments MAX is NULL and nothing
// matches.
constexpr std::string_view kPruneSql = R"(
	DELETE FROM deployments WHERE repo_id = ? AND number <= (
		SELECT MAX(number) FROM deployments WHERE repo_id = ?) - ?
)";

constexpr std::string_view kPruneKeepingTargetsSql = R"(
	DELETE FROM deployments WHERE repo_id = ? AND number <= (
		SELECT MAX(number) FROM deployments WHERE repo_id = ?) - ?
	AND number <> COALESCE((SELECT MAX(number) FROM deployments
		WHERE repo_id = ? AND kind = 'build' AND state = 'succeeded'), 0)
	AND number NOT IN (SELECT number FROM deploy_requests
		WHERE repo_id = ? AND kind = 'rollback' AND number IS NOT NULL)
)";

// Leaves the number, started_at, error and log of the earlier run in place.
constexpr std::string_view kReopenSql =
    "UPDATE deployments SET state = ?, finished_at = NULL WHERE id = ?";

// Does not look at the current state, and the log given replaces whatever SaveLog stored before.
constexpr std::string_view kCloseSql = R"(
	UPDATE deployments SET state = ?, error = ?, image_tag = ?, finished_at = ?, log = ?
	WHERE id = ?
)";

// The scan goes by position, so the order here must match the order in which rows::ScanDeployment
// reads. Queries that want the log add it as the last column.
constexpr std::string_view kColumns =
    "id, repo_id, number, kind, state, note, image_tag, error, started_at, finished_at";

// The state condition keeps a late save from overwriting the log of a deployment that has since
// moved to another state.
constexpr std::string_view kSaveLogSql =
    "UPDATE deployments SET log = ? WHERE id = ? AND state = ?";

// Joining NULL with a text gives NULL in SQL, so a row without a log gets a complete text of its
// own while the others have the note appended.
constexpr std::string_view kRecoverSql = R"(
	UPDATE deployments SET state = ?, finished_at = ?,
		log = CASE WHEN log IS NULL THEN ? ELSE log || ? END
	WHERE state = ?
)";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} deployment", operation), cause));
}

std::unexpected<Error> columnError(const Statement& stmt, int col, std::string_view want) {
  return std::unexpected(Error{fmt::format("sql: Scan error on column index {}, name \"{}\": {}",
                                           col, stmt.ColumnName(col), want)});
}

// Strict: a NULL is an error here, not 0, and `out` is left untouched on failure.
Status readInt(const Statement& stmt, int col, std::int64_t& out) {
  Result<Value> v = stmt.Column(col);
  if (!v) return std::unexpected(v.error());
  if (const auto* i = std::get_if<std::int64_t>(&*v)) {
    out = *i;
    return {};
  }
  return columnError(stmt, col, "not an integer");
}

Status readText(const Statement& stmt, int col, std::optional<std::string>& out) {
  Result<Value> v = stmt.Column(col);
  if (!v) return std::unexpected(v.error());
  if (std::holds_alternative<std::monostate>(*v)) {
    out.reset();
  } else if (auto* s = std::get_if<std::string>(&*v)) {
    // Text and blob are both taken byte for byte, so a log reads back whichever way it was stored.
    out = std::move(*s);
  } else if (auto* b = std::get_if<Blob>(&*v)) {
    out = std::move(b->bytes);
  } else {
    return columnError(stmt, col, "not a text");
  }
  return {};
}

Status readTime(const Statement& stmt, int col, std::optional<model::Time>& out) {
  Result<Value> v = stmt.Column(col);
  if (!v) return std::unexpected(v.error());
  if (std::holds_alternative<std::monostate>(*v)) {
    // Parses nothing itself: the statement must already deliver the column as a time, and plain
    // text is refused.
    out.reset();
  } else if (const auto* t = std::get_if<model::Time>(&*v)) {
    out = *t;
  } else {
    return columnError(stmt, col, "not a time");
  }
  return {};
}

// Reads the current row's columns left to right. A NULL kind or state reads as empty; the log
// is read as the text or bytes it was stored as.
class DeploymentScanner {
 public:
  explicit DeploymentScanner(const Statement& stmt) : stmt_(stmt) {}

  Status Int64(std::int64_t& out) { return readInt(stmt_, col_++, out); }
  Status Text(std::string& out) {
    std::optional<std::string> text;
    if (Status s = readText(stmt_, col_++, text); !s) return s;
    out = std::move(text).value_or("");
    return {};
  }
  Status OptionalText(std::optional<std::string>& out) { return readText(stmt_, col_++, out); }
  Status OptionalTime(std::optional<model::Time>& out) { return readTime(stmt_, col_++, out); }
  // Same read as OptionalText, since readText accepts blobs too.
  Status OptionalBytes(std::optional<std::string>& out) { return readText(stmt_, col_++, out); }

 private:
  const Statement& stmt_;
  // Moves on with each read, so the calls must follow the column order and a scanner serves one
  // row.
  int col_ = 0;
};

// One row of kColumns, plus the log when `with_log` (the column after them).
Result<Deployment> scanRow(const Statement& stmt, bool with_log) {
  DeploymentScanner scan(stmt);
  return rows::ScanDeployment(scan, with_log);
}

// Runs a query with `args` and scans every row.
Result<std::vector<Deployment>> query(SqliteDatabase& db, const std::string& sql,
                                      std::span<const Arg> args, bool with_log) {
  Result<Statement> stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status bound = stmt->BindAll(args); !bound) return std::unexpected(bound.error());
  std::vector<Deployment> rows;
  // A failure on a later row drops the rows read so far; the caller gets the error, never a
  // partial list.
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    Result<Deployment> d = scanRow(*stmt, with_log);
    if (!d) return std::unexpected(d.error());
    rows.push_back(std::move(*d));
  }
  return rows;
}

}  // namespace

class SqliteDeploymentStore final : public DeploymentStore {
 public:
  explicit SqliteDeploymentStore(SqliteDatabase& db) : db_(&db) {}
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
  SqliteDatabase* db_;
};

Status SqliteDeploymentStore::Open(Deployment& d) const {
  if (d.kind.empty()) d.kind = std::string(kDeploymentKindBuild);
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  // The first repo_id goes into the new row, the last one selects the rows for MAX. After number 7
  // the insert takes 8; for a repo with no deployments the aggregate still yields one row, so it
  // takes 1.
  const Arg args[] = {
      d.repo_id, d.kind,   kDeploymentRunning, TextOrNull(d.note), TextOrNull(d.image_tag),
      stamp,     d.repo_id};
  Result<ExecResult> res = db_->Exec(kOpenSql, args);
  if (!res) return fail("open", res.error());
  Result<Statement> stmt = db_->Prepare(kNumberSql);
  if (!stmt) return fail("open", stmt.error());
  if (Status bound = stmt->BindInt64(1, res->last_insert_id); !bound) {
    return fail("open", bound.error());
  }
  Result<bool> row = stmt->Step();
  if (!row) return fail("open", row.error());
  // The insert is committed by now, so a row deleted in between shows up here.
  if (!*row) return fail("open", Error{"sql: no rows in result set"});
  std::int64_t number = 0;
  if (Status s = readInt(*stmt, 0, number); !s) return fail("open", s.error());
  // Set only after both steps worked, so a failed Open leaves the caller's id, number and state as
  // they were.
  d.id = res->last_insert_id;
  d.number = number;
  d.state = std::string(kDeploymentRunning);
  d.started_at = now;
  d.finished_at.reset();
  return {};
}

Status SqliteDeploymentStore::Prune(std::int64_t repo_id, std::int64_t keep,
                                    bool keep_targets) const {
  // Zero or less means no pruning. Without this check a keep of 0 would match every number up to
  // the newest and delete the whole history.
  if (keep <= 0) return {};
  if (keep_targets) {
    // The last two ids belong to the subqueries for the succeeded build and the waiting rollback.
    const Arg args[] = {repo_id, repo_id, keep, repo_id, repo_id};
    if (Result<ExecResult> res = db_->Exec(kPruneKeepingTargetsSql, args); !res) {
      return fail("prune", res.error());
    }
    return {};
  }
  const Arg args[] = {repo_id, repo_id, keep};
  if (Result<ExecResult> res = db_->Exec(kPruneSql, args); !res) return fail("prune", res.error());
  return {};
}

Status SqliteDeploymentStore::Reopen(Deployment& d) const {
  const Arg args[] = {kDeploymentRunning, d.id};
  Result<ExecResult> res = db_->Exec(kReopenSql, args);
  if (!res) return fail("reopen", res.error());
  // An UPDATE that finds no row is no error to SQLite, so an unknown id is caught here. Reopening
  // a row that is already running still counts as one row and succeeds.
  if (res->rows_affected == 0) {
    return fail("reopen", Error{"no rows affected, deployment not found"});
  }
  d.state = std::string(kDeploymentRunning);
  d.finished_at.reset();
  return {};
}

Status SqliteDeploymentStore::Close(Deployment& d) const {
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  // The caller must have set the final state in `d` beforehand; it is stored as given.
  const Arg args[] = {d.state, TextOrNull(d.error), TextOrNull(d.image_tag),
                      stamp,   TextOrNull(d.log),   d.id};
  Result<ExecResult> res = db_->Exec(kCloseSql, args);
  if (!res) return fail("close", res.error());
  if (res->rows_affected == 0)
    return fail("close", Error{"no rows affected, deployment not found"});
  d.finished_at = now;
  return {};
}

Result<std::vector<Deployment>> SqliteDeploymentStore::List(std::int64_t repo_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM deployments WHERE repo_id = ? ORDER BY number DESC", kColumns);
  // Newest first. A repo with no deployments gives an empty list, not an error.
  const Arg args[] = {repo_id};
  Result<std::vector<Deployment>> rows = query(*db_, sql, args, false);
  if (!rows) return fail("list", rows.error());
  return rows;
}

Result<std::optional<Deployment>> SqliteDeploymentStore::Get(std::int64_t repo_id,
                                                             std::int64_t number) const {
  static const std::string sql =
      fmt::format("SELECT {}, log FROM deployments WHERE repo_id = ? AND number = ?", kColumns);
  const Arg args[] = {repo_id, number};
  // `true` must go together with the log column in the SELECT, because the scan then reads one
  // column more.
  return rows::FirstDeployment(query(*db_, sql, args, true));
}

Result<std::optional<Deployment>> SqliteDeploymentStore::Latest(std::int64_t repo_id) const {
  static const std::string sql = fmt::format(
      "SELECT {}, log FROM deployments WHERE repo_id = ? ORDER BY number DESC LIMIT 1", kColumns);
  // The highest number counts as the latest, whatever its state or start time.
  const Arg args[] = {repo_id};
  return rows::FirstDeployment(query(*db_, sql, args, true));
}

Result<bool> SqliteDeploymentStore::SaveLog(std::int64_t id, std::string_view state,
                                            std::string_view log) const {
  const Arg args[] = {log, id, state};
  Result<ExecResult> res = db_->Exec(kSaveLogSql, args);
  if (!res) return fail("save", res.error());
  // False, not an error, when the id is unknown or the deployment is no longer in `state`.
  return res->rows_affected > 0;
}

Result<std::int64_t> SqliteDeploymentStore::RecoverInterrupted() const {
  const std::string stamp = model::FormatStored(model::Time::Now());
  // The statement has no repo filter and takes every running row, so it must not run while a
  // deployment is really in progress. The two log texts follow the CASE: first the one for a
  // missing log, then the one to append.
  const Arg args[] = {kDeploymentInterrupted, stamp, kInterruptedLog, kInterruptedNote,
                      kDeploymentRunning};
  Result<ExecResult> res = db_->Exec(kRecoverSql, args);
  if (!res) return fail("recover", res.error());
  return res->rows_affected;
}

std::unique_ptr<DeploymentStore> NewSqliteDeploymentStore(SqliteDatabase& db) {
  return std::make_unique<SqliteDeploymentStore>(db);
}

}  // namespace korvane::db
