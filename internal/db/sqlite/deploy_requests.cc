/*
 * Keeps the deploy request waiting for a repo and moves repos to 'need_to_deploy'. The row's token
 * is the state the calls share: Put and Begin raise it, and Begin, Take and Finish change a row
 * only while it has the token they know, so no transaction has to span their read and write. A job
 * calls Begin, keeps the request it gets and passes it to Finish, which tells whether another
 * request has come in since. The mark calls work on the repos table instead and differ in the
 * statuses they let through.
 */
#include <fmt/format.h>

#include <variant>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/model/time.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The token changes with every replacement, so that Take removes only the row it read.
constexpr std::string_view kPutSql = R"(
	INSERT OR REPLACE INTO deploy_requests (repo_id, kind, number, image, token)
	VALUES (?, ?, ?, ?,
	        COALESCE((SELECT token FROM deploy_requests WHERE repo_id = ?), 0) + 1)
)";

// OR IGNORE lets a request that is already stored win, so putting an older one back never
// overwrites it. Token 1 is also what kPutSql gives a repo that has no row.
constexpr std::string_view kRestoreSql = R"(
	INSERT OR IGNORE INTO deploy_requests (repo_id, kind, number, image, token)
	VALUES (?, ?, ?, ?, 1)
)";

// A stopped repo is marked too. One already in 'need_to_deploy' matches as well, so its updated_at
// moves and the call reports true.
constexpr std::string_view kMarkSql = R"(
	UPDATE repos SET status = 'need_to_deploy', updated_at = ?
	WHERE id = ? AND status NOT IN ('deploying', 'deleted')
)";

// Unlike kMarkSql, this leaves a stopped repo stopped.
constexpr std::string_view kMarkPushedSql = R"(
	UPDATE repos SET status = 'need_to_deploy', updated_at = ?
	WHERE id = ? AND status NOT IN ('deploying', 'stopped', 'deleted')
)";

// Names the statuses it accepts, so one set in the meantime, such as 'stopped', stays as it is.
constexpr std::string_view kMarkAfterJobSql = R"(
	UPDATE repos SET status = 'need_to_deploy', updated_at = ?
	WHERE id = ? AND status IN ('deployed', 'err')
)";

// Compare and set: no row changes when the request was replaced or removed after its token was
// read.
constexpr std::string_view kBeginSql =
    "UPDATE deploy_requests SET token = token + 1 WHERE repo_id = ? AND token = ?";

// read() picks these columns by index, so their order must match it.
constexpr std::string_view kReadSql =
    "SELECT kind, number, image, token FROM deploy_requests WHERE repo_id = ?";

constexpr std::string_view kRemoveSql =
    "DELETE FROM deploy_requests WHERE repo_id = ? AND token = ?";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} deploy request", operation), cause));
}

// The token stays outside the request here; Begin copies the raised one into the request it
// returns.
struct Row {
  DeployRequest request;
  std::int64_t token = 0;
};

// Gives an empty optional when the repo has no request. The statement is local, so it is gone
// before the caller goes on to write.
Result<std::optional<Row>> read(SqliteDatabase& db, std::int64_t repo_id) {
  Result<Statement> stmt = db.Prepare(kReadSql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status s = stmt->BindInt64(1, repo_id); !s) return std::unexpected(s.error());
  Result<bool> more = stmt->Step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<Row>{};
  Row row;
  for (int col = 0; col < 4; ++col) {
    Result<Value> v = stmt->Column(col);
    if (!v) return std::unexpected(v.error());
    // A NULL fits neither branch, so number and image keep their defaults for a request that is
    // not a rollback.
    if (const auto* i = std::get_if<std::int64_t>(&*v)) {
      if (col == 1) row.request.number = *i;
      if (col == 3) row.token = *i;
    } else if (const auto* t = std::get_if<std::string>(&*v)) {
      if (col == 0) row.request.kind = *t;
      if (col == 2) row.request.image = *t;
    }
  }
  return std::optional<Row>(std::move(row));
}

}  // namespace

class SqliteDeployRequestStore final : public DeployRequestStore {
 public:
  explicit SqliteDeployRequestStore(SqliteDatabase& db) : db_(&db) {}
  model::Status Put(std::int64_t repo_id, const DeployRequest& request) const override;
  model::Status Restore(std::int64_t repo_id, const DeployRequest& request) const override;
  model::Result<bool> MarkNeedToDeploy(std::int64_t repo_id, const Notice* notice) const override;
  model::Result<bool> MarkPushed(std::int64_t repo_id, const Notice* notice) const override;
  model::Result<bool> MarkAfterJob(std::int64_t repo_id) const override;
  model::Result<std::optional<DeployRequest>> Begin(std::int64_t repo_id) const override;
  model::Result<bool> Finish(std::int64_t repo_id, const DeployRequest& begun,
                             bool keep) const override;
  model::Result<std::optional<DeployRequest>> Take(std::int64_t repo_id) const override;
  model::Result<bool> Waiting(std::int64_t repo_id) const override;

 private:
  // Constness covers this object and not the database, which is why the const methods can write
  // through it.
  SqliteDatabase* db_;
};

Status SqliteDeployRequestStore::Put(std::int64_t repo_id, const DeployRequest& request) const {
  const bool rollback = request.kind == kRequestRollback;
  // Number and image are stored for a rollback alone. The last repo_id feeds the token subquery: a
  // stored token 4 becomes 5, and with no row COALESCE gives 0 + 1 = 1.
  const Arg args[] = {repo_id, request.kind, rollback ? Arg(request.number) : Arg(),
                      rollback ? Arg(request.image) : Arg(), repo_id};
  if (Result<ExecResult> res = db_->Exec(kPutSql, args); !res) return fail("store", res.error());
  return {};
}

Status SqliteDeployRequestStore::Restore(std::int64_t repo_id, const DeployRequest& request) const {
  const bool rollback = request.kind == kRequestRollback;
  const Arg args[] = {repo_id, request.kind, rollback ? Arg(request.number) : Arg(),
                      rollback ? Arg(request.image) : Arg()};
  // An ignored insert is a success too, so the caller is not told whether its request went in.
  if (Result<ExecResult> res = db_->Exec(kRestoreSql, args); !res) {
    return fail("restore", res.error());
  }
  return {};
}

namespace {

Result<bool> mark(SqliteDatabase& db, std::string_view sql, std::int64_t repo_id,
                  const Notice* notice = nullptr) {
  // One clock reading serves both the row's updated_at and the notice, so the two agree.
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  const Arg args[] = {stamp, repo_id};
  Result<ExecResult> res = ExecNotified(db, sql, args, notice, now, repo_id, stamp);
  if (!res) return fail("mark", res.error());
  // False means that the repo does not exist or that its status is one the statement leaves alone.
  return res->rows_affected > 0;
}

}  // namespace

Result<bool> SqliteDeployRequestStore::MarkNeedToDeploy(std::int64_t repo_id,
                                                        const Notice* notice) const {
  return mark(*db_, kMarkSql, repo_id, notice);
}

Result<bool> SqliteDeployRequestStore::MarkAfterJob(std::int64_t repo_id) const {
  // Passes no notice, so this change queues no notification.
  return mark(*db_, kMarkAfterJobSql, repo_id);
}

Result<std::optional<DeployRequest>> SqliteDeployRequestStore::Begin(std::int64_t repo_id) const {
  // Only a request handler replaces the row, so a few rounds settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Say the token read is 4: the update makes it 5 and the request is returned with 5. If a Put
    // got there first, the update matches no row and the next round reads the new request.
    Result<std::optional<Row>> row = read(*db_, repo_id);
    if (!row) return fail("begin", row.error());
    if (!row->has_value()) return std::optional<DeployRequest>{};
    const Arg args[] = {repo_id, (*row)->token};
    Result<ExecResult> res = db_->Exec(kBeginSql, args);
    if (!res) return fail("begin", res.error());
    if (res->rows_affected > 0) {
      DeployRequest request = std::move((*row)->request);
      // Must be the raised token, since Finish compares the row with it.
      request.token = (*row)->token + 1;
      return std::optional<DeployRequest>(std::move(request));
    }
  }
  return fail("begin", Error{"the request kept changing"});
}

Result<bool> SqliteDeployRequestStore::Finish(std::int64_t repo_id, const DeployRequest& begun,
                                              bool keep) const {
  // With begun token 5 and a Put that made it 6, the delete matches nothing and the read below
  // finds the newer row.
  if (!keep) {
    const Arg args[] = {repo_id, begun.token};
    if (Result<ExecResult> res = db_->Exec(kRemoveSql, args); !res) {
      return fail("finish", res.error());
    }
  }
  Result<std::optional<Row>> row = read(*db_, repo_id);
  if (!row) return fail("finish", row.error());
  // With `keep` the begun row is still there, so a row alone proves nothing; its token must
  // differ.
  return row->has_value() && (*row)->token != begun.token;
}

Result<bool> SqliteDeployRequestStore::MarkPushed(std::int64_t repo_id,
                                                  const Notice* notice) const {
  return mark(*db_, kMarkPushedSql, repo_id, notice);
}

Result<std::optional<DeployRequest>> SqliteDeployRequestStore::Take(std::int64_t repo_id) const {
  // Only a request handler replaces the row, so a few rounds settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Result<std::optional<Row>> row = read(*db_, repo_id);
    if (!row) return fail("take", row.error());
    if (!row->has_value()) return std::optional<DeployRequest>{};
    const Arg args[] = {repo_id, (*row)->token};
    // Deletes by token, so a request that replaced the one just read stays and is picked up by the
    // next round.
    Result<ExecResult> res = db_->Exec(kRemoveSql, args);
    if (!res) return fail("take", res.error());
    if (res->rows_affected > 0) return std::optional<DeployRequest>(std::move((*row)->request));
  }
  return fail("take", Error{"the request kept changing"});
}

Result<bool> SqliteDeployRequestStore::Waiting(std::int64_t repo_id) const {
  Result<std::optional<Row>> row = read(*db_, repo_id);
  if (!row) return fail("read", row.error());
  // True also for a request that Begin has claimed, because its row stays until it is removed.
  return row->has_value();
}

std::unique_ptr<DeployRequestStore> NewSqliteDeployRequestStore(SqliteDatabase& db) {
  return std::make_unique<SqliteDeployRequestStore>(db);
}

}  // namespace korvane::db
