#include <fmt/format.h>

#include <limits>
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

constexpr std::string_view kGetSql = R"(
	SELECT repo_id, applied, wanted, attempts, next_attempt_at, last_error
	FROM lifecycle WHERE repo_id = ?
)";

// `IS NOT` treats a missing row (NULLs from the join) as "nothing applied, nothing failed".
constexpr std::string_view kPendingSql = R"(
	SELECT r.id FROM repos r LEFT JOIN lifecycle l ON l.repo_id = r.id
	WHERE (r.status = 'restarting'
	       OR (r.status = 'stopped' AND l.applied IS NOT 'scaled_to_zero')
	       OR (r.status = 'deleted' AND l.applied IS NOT 'deleted'))
	  AND (l.wanted IS NOT r.status OR l.next_attempt_at <= ?)
	ORDER BY r.id
)";

constexpr std::string_view kAppliedSql = R"(
	INSERT INTO lifecycle (repo_id, applied, wanted, attempts, next_attempt_at, last_error, updated_at)
	VALUES (?, ?, NULL, 0, 0, NULL, ?)
	ON CONFLICT (repo_id) DO UPDATE SET applied = excluded.applied, wanted = NULL, attempts = 0,
		next_attempt_at = 0, last_error = NULL, updated_at = excluded.updated_at
)";

constexpr std::string_view kFailedSql = R"(
	INSERT INTO lifecycle (repo_id, applied, wanted, attempts, next_attempt_at, last_error, updated_at)
	VALUES (?, NULL, ?, 1, ?, ?, ?)
	ON CONFLICT (repo_id) DO UPDATE SET
		attempts = CASE WHEN wanted IS excluded.wanted THEN attempts + 1 ELSE 1 END,
		wanted = excluded.wanted, next_attempt_at = excluded.next_attempt_at,
		last_error = excluded.last_error, updated_at = excluded.updated_at
)";

constexpr std::string_view kUpdateIfSql = R"(
	UPDATE repos SET repo_url = ?, status = ?, user_id = ?, type = ?, image_tag = ?, last_error = ?, updated_at = ?
	WHERE id = ? AND status = ?
)";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} lifecycle", operation), cause));
}

Result<std::int64_t> intAt(const Statement& stmt, int col) {
  Result<Value> v = stmt.Column(col);
  if (!v) return std::unexpected(v.error());
  if (const auto* i = std::get_if<std::int64_t>(&*v)) return *i;
  return model::Fail(fmt::format("column {} is not an integer", stmt.ColumnName(col)));
}

Result<std::optional<std::string>> textAt(const Statement& stmt, int col) {
  Result<Value> v = stmt.Column(col);
  if (!v) return std::unexpected(v.error());
  if (std::holds_alternative<std::monostate>(*v)) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(&*v)) return std::optional<std::string>(std::move(*s));
  return model::Fail(fmt::format("column {} is not a text", stmt.ColumnName(col)));
}

}  // namespace

class SqliteLifecycleStore final : public LifecycleStore {
 public:
  explicit SqliteLifecycleStore(SqliteDatabase& db) : db_(&db) {}
  model::Result<std::optional<LifecycleRow>> Get(std::int64_t repo_id) const override;
  model::Result<std::vector<std::int64_t>> Pending(model::Time now) const override;
  model::Status Applied(std::int64_t repo_id, std::string_view applied) const override;
  model::Result<std::int64_t> Failed(std::int64_t repo_id, std::string_view wanted,
                                     std::string_view error, std::chrono::nanoseconds retry_delay,
                                     model::Time now) const override;
  model::Result<bool> UpdateRepoIfStatus(model::Repo& repo, std::string_view expected,
                                         const Notice* notice) const override;

 private:
  SqliteDatabase* db_;
};

Result<std::optional<LifecycleRow>> SqliteLifecycleStore::Get(std::int64_t repo_id) const {
  Result<Statement> stmt = db_->Prepare(kGetSql);
  if (!stmt) return fail("get", stmt.error());
  if (Status bound = stmt->BindInt64(1, repo_id); !bound) return fail("get", bound.error());
  Result<bool> row = stmt->Step();
  if (!row) return fail("get", row.error());
  if (!*row) return std::optional<LifecycleRow>{};
  LifecycleRow out;
  Result<std::int64_t> id = intAt(*stmt, 0);
  Result<std::optional<std::string>> applied = textAt(*stmt, 1);
  Result<std::optional<std::string>> wanted = textAt(*stmt, 2);
  Result<std::int64_t> attempts = intAt(*stmt, 3);
  Result<std::int64_t> next = intAt(*stmt, 4);
  Result<std::optional<std::string>> error = textAt(*stmt, 5);
  for (const Error* e : {id ? nullptr : &id.error(), applied ? nullptr : &applied.error(),
                         wanted ? nullptr : &wanted.error(), attempts ? nullptr : &attempts.error(),
                         next ? nullptr : &next.error(), error ? nullptr : &error.error()}) {
    if (e != nullptr) return fail("get", *e);
  }
  out.repo_id = *id;
  out.applied = std::move(*applied);
  out.wanted = std::move(*wanted);
  out.attempts = *attempts;
  out.next_attempt_at = *next;
  out.last_error = std::move(*error);
  return std::optional<LifecycleRow>(std::move(out));
}

Result<std::vector<std::int64_t>> SqliteLifecycleStore::Pending(model::Time now) const {
  Result<Statement> stmt = db_->Prepare(kPendingSql);
  if (!stmt) return fail("list", stmt.error());
  if (Status bound = stmt->BindInt64(1, now.UnixNanos()); !bound) {
    return fail("list", bound.error());
  }
  std::vector<std::int64_t> ids;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) return fail("list", row.error());
    if (!*row) break;
    Result<std::int64_t> id = intAt(*stmt, 0);
    if (!id) return fail("list", id.error());
    ids.push_back(*id);
  }
  return ids;
}

Status SqliteLifecycleStore::Applied(std::int64_t repo_id, std::string_view applied) const {
  const std::string stamp = model::FormatStored(model::Time::Now());
  const Arg args[] = {repo_id, applied, stamp};
  if (Result<ExecResult> res = db_->Exec(kAppliedSql, args); !res) {
    return fail("record", res.error());
  }
  return {};
}

Result<std::int64_t> SqliteLifecycleStore::Failed(std::int64_t repo_id, std::string_view wanted,
                                                  std::string_view error,
                                                  std::chrono::nanoseconds retry_delay,
                                                  model::Time now) const {
  const std::string stamp = model::FormatStored(model::Time::Now());
  const Arg args[] = {repo_id, wanted, rows::NanosAfter(now, retry_delay), error, stamp};
  if (Result<ExecResult> res = db_->Exec(kFailedSql, args); !res) {
    return fail("record", res.error());
  }
  Result<std::optional<LifecycleRow>> row = Get(repo_id);
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->attempts : 0;
}

Result<bool> SqliteLifecycleStore::UpdateRepoIfStatus(model::Repo& repo, std::string_view expected,
                                                      const Notice* notice) const {
  repo.updated_at = model::Time::Now();
  const std::string stamp = model::FormatStored(repo.updated_at);
  const auto args = rows::RepoArgs(repo, stamp, repo.id, expected);
  return rows::RepoUpdatedIf(
      ExecNotified(*db_, kUpdateIfSql, args, notice, repo.updated_at, repo.id, stamp));
}

std::unique_ptr<LifecycleStore> NewSqliteLifecycleStore(SqliteDatabase& db) {
  return std::make_unique<SqliteLifecycleStore>(db);
}

}  // namespace korvane::db
