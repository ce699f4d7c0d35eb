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

// One process: the record being deployed is the running job.
constexpr std::string_view kListSql = R"(
	SELECT r.id, r.repo_url, r.user_id,
		CASE WHEN r.status = 'restarting' THEN 'restart'
		     WHEN d.kind = 'rollback' THEN 'rollback' ELSE 'build' END,
		r.status = 'deploying' AS running, r.updated_at
	FROM repos r LEFT JOIN deploy_requests d ON d.repo_id = r.id
	WHERE r.status IN ('need_to_deploy', 'deploying', 'restarting')
	  AND (?1 IS NULL OR r.user_id = ?1)
	ORDER BY running DESC, CASE WHEN running THEN r.updated_at END, r.id
)";

constexpr std::string_view kLengthSql =
    "SELECT COUNT(*) FROM repos WHERE status IN ('need_to_deploy', 'deploying', 'restarting')";

std::unexpected<Error> fail(const Error& cause) {
  return std::unexpected(Error::Wrap("failed to list queue", cause));
}

// A column as text: a stored time in its stored form.
Result<std::string> textOf(const Statement& stmt, int col) {
  Result<Value> v = stmt.Column(col);
  if (!v) return std::unexpected(v.error());
  if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
  if (auto* t = std::get_if<model::Time>(&*v)) return model::FormatStored(*t);
  if (auto* i = std::get_if<std::int64_t>(&*v)) return std::to_string(*i);
  return std::string();
}

class SqliteQueueStore final : public QueueStore {
 public:
  explicit SqliteQueueStore(SqliteDatabase& db) : db_(&db) {}

  Result<std::vector<QueueEntry>> List(const std::optional<std::string>& user_id) const override {
    Result<Statement> stmt = db_->Prepare(kListSql);
    if (!stmt) return fail(stmt.error());
    const Status bound = user_id ? stmt->BindText(1, *user_id) : stmt->BindNull(1);
    if (!bound) return fail(bound.error());
    std::vector<QueueEntry> entries;
    for (;;) {
      Result<bool> row = stmt->Step();
      if (!row) return fail(row.error());
      if (!*row) break;
      Result<std::string> id = textOf(*stmt, 0);
      Result<std::string> url = textOf(*stmt, 1);
      Result<std::string> user = textOf(*stmt, 2);
      Result<std::string> kind = textOf(*stmt, 3);
      Result<std::string> running = textOf(*stmt, 4);
      Result<std::string> since = textOf(*stmt, 5);
      for (const auto* r : {&id, &url, &user, &kind, &running, &since}) {
        if (!*r) return fail(r->error());
      }
      entries.push_back({.repo_id = std::stoll(*id),
                         .repo_url = std::move(*url),
                         .user_id = std::move(*user),
                         .kind = std::move(*kind),
                         .running = *running == "1",
                         .instance = std::nullopt,
                         .since = std::move(*since)});
    }
    return entries;
  }

  Result<std::int64_t> Length() const override {
    Result<Statement> stmt = db_->Prepare(kLengthSql);
    if (!stmt) return fail(stmt.error());
    Result<bool> row = stmt->Step();
    if (!row) return fail(row.error());
    Result<std::string> n = textOf(*stmt, 0);
    if (!n) return fail(n.error());
    return std::stoll(*n);
  }

 private:
  SqliteDatabase* db_;
};

}  // namespace

std::unique_ptr<QueueStore> NewSqliteQueueStore(SqliteDatabase& db) {
  return std::make_unique<SqliteQueueStore>(db);
}

}  // namespace korvane::db
