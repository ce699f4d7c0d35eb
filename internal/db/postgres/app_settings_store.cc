/*
 * Holds the PostgreSQL wording of the app settings statements and the two primitives that run
 * them. The base class receives the statement table through its constructor and calls back into
 * query for rows and write for changes, so what it does with either result lies outside the code
 * here. Reads go straight to the connection pool, while changes go through the database object's
 * own Write. Pending actions are kept one per repo and carry a generation, which ties a finished
 * or failed attempt to the request it served.
 */
#include "internal/db/app_settings_rows.h"
#include "internal/db/postgres/database.h"

namespace korvane::db {

using model::Result;

namespace {

// The generation protects a request that arrives while an older one is being worked on. With
// generation 4 pending, a new request makes it 5 and resets the attempts; a done or failed still
// carrying 4 then matches no row, and the newer request stays due. A pending 'apply' also keeps
// its kind whatever is requested after it.
const AppSettingsSql kSql = {
    .get = R"(
	SELECT replicas, cpu_request, memory_request, cpu_limit, memory_limit, health_path,
		health_port, initial_delay, period, timeout, failure_threshold, domains, tls
	FROM app_settings WHERE repo_id = $1
)",
    .put = R"(
	INSERT INTO app_settings (repo_id, replicas, cpu_request, memory_request, cpu_limit,
		memory_limit, health_path, health_port, initial_delay, period, timeout,
		failure_threshold, domains, tls, updated_at)
	VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)
	ON CONFLICT (repo_id) DO UPDATE SET replicas = excluded.replicas,
		cpu_request = excluded.cpu_request, memory_request = excluded.memory_request,
		cpu_limit = excluded.cpu_limit, memory_limit = excluded.memory_limit,
		health_path = excluded.health_path, health_port = excluded.health_port,
		initial_delay = excluded.initial_delay, period = excluded.period,
		timeout = excluded.timeout, failure_threshold = excluded.failure_threshold,
		domains = excluded.domains, tls = excluded.tls, updated_at = excluded.updated_at
)",
    .names = "SELECT domain FROM app_domains WHERE repo_id = $1 ORDER BY domain",
    // Taken when free, held by this record already, or held by a deleted (or missing) one.
    .claim = R"(
	INSERT INTO app_domains (domain, repo_id) VALUES ($1, $2)
	ON CONFLICT (domain) DO UPDATE SET repo_id = excluded.repo_id
	WHERE app_domains.repo_id = excluded.repo_id OR NOT EXISTS (
		SELECT 1 FROM repos r WHERE r.id = app_domains.repo_id AND r.status <> 'deleted')
)",
    .release = "DELETE FROM app_domains WHERE domain = $1 AND repo_id = $2",
    .request = R"(
	INSERT INTO app_actions (repo_id, kind, generation, attempts, next_attempt_at, last_error)
	VALUES ($1, $2, 1, 0, 0, NULL)
	ON CONFLICT (repo_id) DO UPDATE SET
		kind = CASE WHEN app_actions.kind = 'apply' THEN 'apply' ELSE excluded.kind END,
		generation = app_actions.generation + 1, attempts = 0, next_attempt_at = 0,
		last_error = NULL
)",
    .action = "SELECT kind, generation, attempts FROM app_actions WHERE repo_id = $1",
    .due = R"(
	SELECT a.repo_id FROM app_actions a JOIN repos r ON r.id = a.repo_id
	WHERE r.status = 'deployed' AND r.image_tag IS NOT NULL AND r.image_tag <> ''
	  AND a.next_attempt_at <= $1
	ORDER BY a.repo_id
)",
    .done = "DELETE FROM app_actions WHERE repo_id = $1 AND generation = $2",
    .failed = R"(
	UPDATE app_actions SET attempts = attempts + 1, next_attempt_at = $1, last_error = $2
	WHERE repo_id = $3 AND generation = $4
)",
};

class PgAppSettingsStore final : public RowAppSettingsStore {
 public:
  explicit PgAppSettingsStore(PgDatabase& pg) : RowAppSettingsStore(kSql), pg_(pg) {}

 private:
  // Turns a result into rows of cells in the SELECT's column order. Position alone identifies a
  // column, so reordering a column list in kSql changes what the reader of these rows gets.
  Result<std::vector<TextRow>> query(std::string_view sql,
                                     std::span<const Arg> args) const override {
    Result<PgResult> res = pg_.pool().Exec(sql, args);
    if (!res) return std::unexpected(res.error());
    std::vector<TextRow> rows;
    for (int row = 0; row < res->Rows(); ++row) {
      TextRow cells;
      for (int col = 0; col < res->Columns(); ++col) cells.push_back(res->OptionalText(row, col));
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  // The affected count is the answer for conditional statements: claim touches 0 rows when another
  // record that is not deleted holds the domain, and 1 when it was taken.
  Result<std::int64_t> write(std::string_view sql, std::span<const Arg> args) const override {
    Result<PgResult> res = pg_.Write(sql, args);
    if (!res) return std::unexpected(res.error());
    return res->Affected();
  }

  // Borrowed, not owned: the database must outlive the store.
  PgDatabase& pg_;
};

}  // namespace

std::unique_ptr<AppSettingsStore> NewPgAppSettingsStore(PgDatabase& pg) {
  return std::make_unique<PgAppSettingsStore>(pg);
}

}  // namespace korvane::db
