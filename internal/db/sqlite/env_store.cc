/*
 * Stores the environment variables of each app, some of them marked secret. Change sends its
 * writes and removals as two JSON texts in a single statement. Secrets and Reseal belong together:
 * the first reads the secret values of all repos, the second swaps them for new ones in batches,
 * wherever the old value is still in place.
 */
#include <fmt/format.h>

#include <variant>

#include "internal/db/env_json.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

constexpr std::string_view kListSql =
    "SELECT name, secret, value, updated_at FROM app_env WHERE repo_id = ? ORDER BY name";
// The view's trigger (migrations/006_app_env.sql) runs the removals and the writes inside
// this one statement.
constexpr std::string_view kChangeSql =
    "INSERT INTO app_env_change (repo_id, sets, unsets, updated_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view kRemoveSql = "DELETE FROM app_env WHERE repo_id = ? AND name = ?";
constexpr std::string_view kSecretsSql =
    "SELECT repo_id, name, value FROM app_env WHERE secret <> 0 ORDER BY repo_id, name";
// Each array element holds repo id, name, old value and new value. For [7, "KEY", "a", "b"] the
// variable KEY of repo 7 becomes "b" only while it still holds "a", so a value changed since it
// was read is kept. updated_at does not move.
constexpr std::string_view kResealSql = R"(
	UPDATE app_env SET value = json_extract(r.value, '$[3]')
	FROM json_each(?) AS r
	WHERE app_env.repo_id = json_extract(r.value, '$[0]')
	  AND app_env.name = json_extract(r.value, '$[1]')
	  AND app_env.value = json_extract(r.value, '$[2]')
)";
// Rows per statement of a re-sealing.
constexpr std::size_t kResealChunk = 1000;

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} app env", operation), cause));
}

// An integer comes back as its digits, 42 as "42"; NULL and other types become an empty string.
std::string textOf(const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  return {};
}

// Anything but an integer reads as 0, so a NULL secret flag means not secret.
std::int64_t intOf(const Value& v) {
  const auto* n = std::get_if<std::int64_t>(&v);
  return n != nullptr ? *n : 0;
}

}  // namespace

class SqliteEnvStore final : public EnvStore {
 public:
  explicit SqliteEnvStore(SqliteDatabase& db) : db_(&db) {}

  Result<std::vector<EnvRow>> List(std::int64_t repo_id) const override {
    Result<Statement> stmt = db_->Prepare(kListSql);
    if (!stmt) return fail("list", stmt.error());
    if (Status s = stmt->BindInt64(1, repo_id); !s) return fail("list", s.error());
    std::vector<EnvRow> rows;
    for (;;) {
      Result<bool> more = stmt->Step();
      if (!more) return fail("list", more.error());
      if (!*more) return rows;
      EnvRow row;
      Result<Value> cols[4] = {stmt->Column(0), stmt->Column(1), stmt->Column(2), stmt->Column(3)};
      // All columns are checked before use, since the dereferences below need results that hold a
      // value.
      for (const Result<Value>& c : cols) {
        if (!c) return fail("list", c.error());
      }
      row.name = textOf(*cols[0]);
      row.secret = intOf(*cols[1]) != 0;
      row.value = textOf(*cols[2]);
      row.updated_at = textOf(*cols[3]);
      rows.push_back(std::move(row));
    }
  }

  Status Change(std::int64_t repo_id, std::span<const EnvRow> set,
                std::span<const std::string> unset, std::string_view updated_at) const override {
    // The arguments hold views into these two strings, so they must live until Exec returns.
    const std::string sets = EnvSetsJSON(set);
    const std::string unsets = EnvNamesJSON(unset);
    const Arg args[] = {repo_id, std::string_view(sets), std::string_view(unsets), updated_at};
    if (Result<ExecResult> res = db_->Exec(kChangeSql, args); !res) {
      return fail("change", res.error());
    }
    return {};
  }

  Result<bool> Remove(std::int64_t repo_id, std::string_view name) const override {
    const Arg args[] = {repo_id, name};
    Result<ExecResult> res = db_->Exec(kRemoveSql, args);
    if (!res) return fail("remove", res.error());
    // False means the app had no variable of that name.
    return res->rows_affected > 0;
  }

  Result<std::vector<StoredSecret>> Secrets() const override {
    // No repo filter: the result covers all repos, ordered by repo and then by name.
    Result<Statement> stmt = db_->Prepare(kSecretsSql);
    if (!stmt) return fail("list", stmt.error());
    std::vector<StoredSecret> rows;
    for (;;) {
      Result<bool> more = stmt->Step();
      if (!more) return fail("list", more.error());
      if (!*more) return rows;
      Result<Value> cols[3] = {stmt->Column(0), stmt->Column(1), stmt->Column(2)};
      for (const Result<Value>& c : cols) {
        if (!c) return fail("list", c.error());
      }
      rows.push_back(
          {.repo_id = intOf(*cols[0]), .name = textOf(*cols[1]), .value = textOf(*cols[2])});
    }
  }

  Result<std::int64_t> Reseal(std::span<const ResealedSecret> rows) const override {
    std::int64_t changed = 0;
    // 2500 rows go out as 1000, 1000 and 500, and empty input runs no statement.
    for (std::size_t at = 0; at < rows.size(); at += kResealChunk) {
      const std::string batch =
          ResealJSON(rows.subspan(at, std::min(kResealChunk, rows.size() - at)));
      const Arg args[] = {std::string_view(batch)};
      // Each batch commits on its own, so after a failure the earlier batches stay changed.
      // Running the same rows again skips those already swapped, because their old value no longer
      // matches.
      Result<ExecResult> res = db_->Exec(kResealSql, args);
      if (!res) return fail("reseal", res.error());
      changed += res->rows_affected;
    }
    // Less than the number of rows given when some variables were changed or removed in the
    // meantime.
    return changed;
  }

 private:
  SqliteDatabase* db_;
};

std::unique_ptr<EnvStore> NewSqliteEnvStore(SqliteDatabase& db) {
  return std::make_unique<SqliteEnvStore>(db);
}

}  // namespace korvane::db
