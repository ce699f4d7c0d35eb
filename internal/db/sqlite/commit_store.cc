#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The repository comes from the deployment's own row, so a row is never recorded under
// another repository than its deployment's.
constexpr std::string_view kPutSql = R"(
	INSERT INTO deployment_commits (deployment_id, repo_id, hash, subject)
	SELECT id, repo_id, ?, ? FROM deployments WHERE id = ?
	ON CONFLICT (deployment_id) DO UPDATE SET hash = excluded.hash, subject = excluded.subject
)";

constexpr std::string_view kListSql = R"(
	SELECT d.number, c.hash, c.subject FROM deployment_commits c
	JOIN deployments d ON d.id = c.deployment_id
	WHERE c.repo_id = ? ORDER BY d.number DESC
)";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(
      Error::Wrap(fmt::format("failed to {} deployment commit", operation), cause));
}

Result<std::string> textOf(const Statement& stmt, int col) {
  Result<Value> v = stmt.Column(col);
  if (!v) return std::unexpected(v.error());
  if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
  if (auto* i = std::get_if<std::int64_t>(&*v)) return std::to_string(*i);
  return std::string();
}

class SqliteCommitStore final : public CommitStore {
 public:
  explicit SqliteCommitStore(SqliteDatabase& db) : db_(&db) {}

  Status Put(std::int64_t deployment_id, std::string_view hash,
             std::string_view subject) const override {
    const Arg args[] = {hash, subject, deployment_id};
    Result<ExecResult> res = db_->Exec(kPutSql, args);
    if (!res) return fail("put", res.error());
    if (res->rows_affected == 0)
      return fail("put", Error{"no rows affected, deployment not found"});
    return {};
  }

  Result<std::vector<DeploymentCommit>> List(std::int64_t repo_id) const override {
    Result<Statement> stmt = db_->Prepare(kListSql);
    if (!stmt) return fail("list", stmt.error());
    if (Status s = stmt->BindInt64(1, repo_id); !s) return fail("list", s.error());
    std::vector<DeploymentCommit> out;
    for (;;) {
      Result<bool> row = stmt->Step();
      if (!row) return fail("list", row.error());
      if (!*row) break;
      Result<Value> number = stmt->Column(0);
      Result<std::string> hash = textOf(*stmt, 1);
      Result<std::string> subject = textOf(*stmt, 2);
      if (!number) return fail("list", number.error());
      if (!hash) return fail("list", hash.error());
      if (!subject) return fail("list", subject.error());
      const auto* n = std::get_if<std::int64_t>(&*number);
      if (n == nullptr) return fail("list", Error{"number is not an integer"});
      out.push_back({.number = *n, .hash = std::move(*hash), .subject = std::move(*subject)});
    }
    return out;
  }

 private:
  SqliteDatabase* db_;
};

}  // namespace

std::unique_ptr<CommitStore> NewSqliteCommitStore(SqliteDatabase& db) {
  return std::make_unique<SqliteCommitStore>(db);
}

}  // namespace korvane::db
