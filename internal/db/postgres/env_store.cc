/*
 * Stores each repository's environment variables by name, with a flag for the secret ones. Change
 * applies removals and writes together by passing both as JSON to a single statement. Secrets and
 * Reseal work as a pair: the first reads the secret values of all repositories, the second swaps
 * in new ones where the old value still stands.
 */
#include <fmt/format.h>

#include <string>

#include "internal/db/env_json.h"
#include "internal/db/postgres/database.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

constexpr std::string_view kListSql =
    "SELECT name, secret, value, updated_at FROM app_env WHERE repo_id = $1 ORDER BY name";
// One statement: the removals and the writes are committed together or not at all.
constexpr std::string_view kChangeSql = R"(
	WITH gone AS (
		DELETE FROM app_env WHERE repo_id = $1
		AND name IN (SELECT jsonb_array_elements_text($3::jsonb)))
	INSERT INTO app_env (repo_id, name, secret, value, updated_at)
	SELECT $1, s->>0, (s->>1)::int, s->>2, $4 FROM jsonb_array_elements($2::jsonb) AS s
	ON CONFLICT (repo_id, name) DO UPDATE SET
		secret = excluded.secret, value = excluded.value, updated_at = excluded.updated_at
)";
constexpr std::string_view kRemoveSql = "DELETE FROM app_env WHERE repo_id = $1 AND name = $2";
constexpr std::string_view kSecretsSql =
    "SELECT repo_id, name, value FROM app_env WHERE secret <> 0 ORDER BY repo_id, name";
// Each element is [repo_id, name, old value, new value]. Matching on the old value leaves alone a
// variable changed or removed since it was read.
constexpr std::string_view kResealSql = R"(
	UPDATE app_env AS e SET value = r->>3
	FROM jsonb_array_elements($1::jsonb) AS r
	WHERE e.repo_id = (r->>0)::bigint AND e.name = r->>1 AND e.value = r->>2
)";
constexpr std::size_t kResealChunk = 1000;

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} app env", operation), cause));
}

}  // namespace

class PgEnvStore final : public EnvStore {
 public:
  explicit PgEnvStore(PgDatabase& pg) : pg_(pg) {}

  Result<std::vector<EnvRow>> List(std::int64_t repo_id) const override {
    const Arg args[] = {repo_id};
    Result<PgResult> res = pg_.pool().Exec(kListSql, args);
    if (!res) return fail("list", res.error());
    std::vector<EnvRow> rows;
    rows.reserve(static_cast<std::size_t>(res->Rows()));
    for (int i = 0; i < res->Rows(); ++i) {
      rows.push_back({.name = std::string(res->Text(i, 0)),
                      .secret = res->Text(i, 1) != "0",
                      .value = std::string(res->Text(i, 2)),
                      .updated_at = std::string(res->Text(i, 3))});
    }
    return rows;
  }

  // The statement picks each `set` element apart by position: name, secret, value. A name must not
  // be given twice in `set`, since PostgreSQL refuses to update one row twice in an upsert, nor be
  // in both lists, since the delete and the insert see the same snapshot. The delete runs even
  // when there is nothing to insert.
  Status Change(std::int64_t repo_id, std::span<const EnvRow> set,
                std::span<const std::string> unset, std::string_view updated_at) const override {
    const std::string sets = EnvSetsJSON(set);
    const std::string unsets = EnvNamesJSON(unset);
    const Arg args[] = {repo_id, std::string_view(sets), std::string_view(unsets), updated_at};
    if (Result<PgResult> res = pg_.Write(kChangeSql, args); !res) {
      return fail("change", res.error());
    }
    return {};
  }

  // Returns false, not an error, when the repository has no variable of that name.
  Result<bool> Remove(std::int64_t repo_id, std::string_view name) const override {
    const Arg args[] = {repo_id, name};
    Result<PgResult> res = pg_.Write(kRemoveSql, args);
    if (!res) return fail("remove", res.error());
    return res->Affected() > 0;
  }

  Result<std::vector<StoredSecret>> Secrets() const override {
    Result<PgResult> res = pg_.pool().Exec(kSecretsSql);
    if (!res) return fail("list", res.error());
    std::vector<StoredSecret> rows;
    rows.reserve(static_cast<std::size_t>(res->Rows()));
    for (int i = 0; i < res->Rows(); ++i) {
      Result<std::int64_t> id = res->Int64(i, 0);
      if (!id) return fail("list", id.error());
      rows.push_back({.repo_id = *id,
                      .name = std::string(res->Text(i, 1)),
                      .value = std::string(res->Text(i, 2))});
    }
    return rows;
  }

  // Works in chunks: 2500 rows go as 1000, 1000 and 500. Each chunk is its own write, so an error
  // may come after earlier chunks were stored; running the same rows again skips those, as they no
  // longer hold their old value. A result below rows.size() means that some rows did not match.
  Result<std::int64_t> Reseal(std::span<const ResealedSecret> rows) const override {
    std::int64_t changed = 0;
    for (std::size_t at = 0; at < rows.size(); at += kResealChunk) {
      const std::string batch =
          ResealJSON(rows.subspan(at, std::min(kResealChunk, rows.size() - at)));
      const Arg args[] = {std::string_view(batch)};
      Result<PgResult> res = pg_.Write(kResealSql, args);
      if (!res) return fail("reseal", res.error());
      changed += res->Affected();
    }
    return changed;
  }

 private:
  PgDatabase& pg_;
};

std::unique_ptr<EnvStore> NewPgEnvStore(PgDatabase& pg) { return std::make_unique<PgEnvStore>(pg); }

}  // namespace korvane::db
