/*
 * Answers what is waiting or running by querying the repos and previews tables on each call, so no
 * queue is held in memory. List and Length both prepare a statement, bind the time now, step it
 * and read columns through textOf. The two SQL texts repeat the same conditions for being in the
 * queue: a change to one has to be made in the other, or the count and the list disagree.
 */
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

// One process: the record being deployed is the running job. A preview's job (its row
// claimed, ?2 the time now in milliseconds) comes after the records' among the waiting, lowest
// preview id first; its since is its last change.
constexpr std::string_view kListSql = R"(
	SELECT id, repo_url, user_id, kind, running, since, preview FROM (
		SELECT r.id AS id, r.repo_url AS repo_url, r.user_id AS user_id,
			CASE WHEN r.status = 'restarting' THEN 'restart'
			     WHEN d.kind = 'rollback' THEN 'rollback' ELSE 'build' END AS kind,
			r.status = 'deploying' AS running, r.updated_at AS since, NULL AS preview, 0 AS tier,
			r.id AS key
		FROM repos r LEFT JOIN deploy_requests d ON d.repo_id = r.id
		WHERE r.status IN ('need_to_deploy', 'deploying', 'restarting')
		  AND (?1 IS NULL OR r.user_id = ?1)
		UNION ALL
		SELECT r.id, r.repo_url, r.user_id,
			CASE p.status WHEN 'stopped' THEN 'stop' WHEN 'deleted' THEN 'delete' ELSE 'build' END,
			p.claimed_by IS NOT NULL AND p.lease_until >= ?2, p.updated_at, p.name, 1, p.id
		FROM previews p JOIN repos r ON r.id = p.repo_id
		WHERE ((p.claimed_by IS NOT NULL AND p.lease_until >= ?2)
		       OR p.status IN ('need_to_deploy', 'deploying')
		       OR (p.status = 'deleted' AND p.applied IS NOT 'deleted')
		       OR (p.status = 'stopped' AND p.applied IS NOT 'scaled_to_zero'))
		  AND (?1 IS NULL OR r.user_id = ?1)
	)
	ORDER BY running DESC, CASE WHEN running THEN since END, tier, key
)";

// `IS NOT` also holds for a NULL `applied`, where `<>` would yield NULL and drop the row. The
// conditions sit in one WHERE joined by OR, so a preview that meets two of them counts once. The
// time is ?1 here but ?2 in the list.
constexpr std::string_view kLengthSql = R"(
	SELECT (SELECT COUNT(*) FROM repos
	        WHERE status IN ('need_to_deploy', 'deploying', 'restarting'))
	     + (SELECT COUNT(*) FROM previews
	        WHERE (claimed_by IS NOT NULL AND lease_until >= ?1)
	           OR status IN ('need_to_deploy', 'deploying')
	           OR (status = 'deleted' AND applied IS NOT 'deleted')
	           OR (status = 'stopped' AND applied IS NOT 'scaled_to_zero'))
)";

// Integer division drops the remainder: 1'999'999 ns is 1 ms.
std::int64_t nowMillis() { return model::Time::Now().UnixNanos() / 1'000'000; }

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
  // NULL ends up here, and so does a float or a blob.
  return std::string();
}

class SqliteQueueStore final : public QueueStore {
 public:
  explicit SqliteQueueStore(SqliteDatabase& db) : db_(&db) {}

  Result<std::vector<QueueEntry>> List(const std::optional<std::string>& user_id) const override {
    Result<Statement> stmt = db_->Prepare(kListSql);
    if (!stmt) return fail(stmt.error());
    // A NULL ?1 makes `?1 IS NULL` true in both halves of the query, which lets the rows of all
    // users through.
    const Status bound = user_id ? stmt->BindText(1, *user_id) : stmt->BindNull(1);
    if (!bound) return fail(bound.error());
    // One clock reading serves both uses of ?2, so a lease cannot be live for the WHERE and over
    // for `running`.
    if (Status at = stmt->BindInt64(2, nowMillis()); !at) return fail(at.error());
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
      // These results have to be checked before they are dereferenced below; the first failure in
      // column order is reported.
      for (const auto* r : {&id, &url, &user, &kind, &running, &since}) {
        if (!*r) return fail(r->error());
      }
      // Read as a Value because textOf turns NULL into an empty string, which would hide whether
      // the row is a record or a preview.
      Result<Value> preview = stmt->Column(6);
      if (!preview) return fail(preview.error());
      auto* name = std::get_if<std::string>(&*preview);
      entries.push_back(
          {.repo_id = std::stoll(*id),
           .repo_url = std::move(*url),
           .user_id = std::move(*user),
           .kind = std::move(*kind),
           .running = *running == "1",
           .instance = std::nullopt,
           .since = std::move(*since),
           .preview = name != nullptr ? std::optional(std::move(*name)) : std::nullopt});
    }
    return entries;
  }

  Result<std::int64_t> Length() const override {
    Result<Statement> stmt = db_->Prepare(kLengthSql);
    if (!stmt) return fail(stmt.error());
    if (Status at = stmt->BindInt64(1, nowMillis()); !at) return fail(at.error());
    // A sum of two counts yields exactly one row, 0 for an empty queue, so only a failed step
    // needs checking.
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
