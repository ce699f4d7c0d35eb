#include <variant>

#include "internal/db/app_settings_rows.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"

namespace korvane::db {

using model::Result;

namespace {

const AppSettingsSql kSql = {
    .get = R"(
	SELECT replicas, cpu_request, memory_request, cpu_limit, memory_limit, health_path,
		health_port, initial_delay, period, timeout, failure_threshold, domains, tls
	FROM app_settings WHERE repo_id = ?
)",
    .put = R"(
	INSERT INTO app_settings (repo_id, replicas, cpu_request, memory_request, cpu_limit,
		memory_limit, health_path, health_port, initial_delay, period, timeout,
		failure_threshold, domains, tls, updated_at)
	VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
	ON CONFLICT (repo_id) DO UPDATE SET replicas = excluded.replicas,
		cpu_request = excluded.cpu_request, memory_request = excluded.memory_request,
		cpu_limit = excluded.cpu_limit, memory_limit = excluded.memory_limit,
		health_path = excluded.health_path, health_port = excluded.health_port,
		initial_delay = excluded.initial_delay, period = excluded.period,
		timeout = excluded.timeout, failure_threshold = excluded.failure_threshold,
		domains = excluded.domains, tls = excluded.tls, updated_at = excluded.updated_at
)",
    .names = "SELECT domain FROM app_domains WHERE repo_id = ? ORDER BY domain",
    // Taken when free, held by this record already, or held by a deleted (or missing) one.
    .claim = R"(
	INSERT INTO app_domains (domain, repo_id) VALUES (?, ?)
	ON CONFLICT (domain) DO UPDATE SET repo_id = excluded.repo_id
	WHERE app_domains.repo_id = excluded.repo_id OR NOT EXISTS (
		SELECT 1 FROM repos r WHERE r.id = app_domains.repo_id AND r.status <> 'deleted')
)",
    .release = "DELETE FROM app_domains WHERE domain = ? AND repo_id = ?",
    .request = R"(
	INSERT INTO app_actions (repo_id, kind, generation, attempts, next_attempt_at, last_error)
	VALUES (?, ?, 1, 0, 0, NULL)
	ON CONFLICT (repo_id) DO UPDATE SET
		kind = CASE WHEN app_actions.kind = 'apply' THEN 'apply' ELSE excluded.kind END,
		generation = app_actions.generation + 1, attempts = 0, next_attempt_at = 0,
		last_error = NULL
)",
    .action = "SELECT kind, generation, attempts FROM app_actions WHERE repo_id = ?",
    .due = R"(
	SELECT a.repo_id FROM app_actions a JOIN repos r ON r.id = a.repo_id
	WHERE r.status = 'deployed' AND r.image_tag IS NOT NULL AND r.image_tag <> ''
	  AND a.next_attempt_at <= ?
	ORDER BY a.repo_id
)",
    .done = "DELETE FROM app_actions WHERE repo_id = ? AND generation = ?",
    .failed = R"(
	UPDATE app_actions SET attempts = attempts + 1, next_attempt_at = ?, last_error = ?
	WHERE repo_id = ? AND generation = ?
)",
};

class SqliteAppSettingsStore final : public RowAppSettingsStore {
 public:
  explicit SqliteAppSettingsStore(SqliteDatabase& db) : RowAppSettingsStore(kSql), db_(&db) {}

 private:
  Result<std::vector<TextRow>> query(std::string_view sql,
                                     std::span<const Arg> args) const override {
    Result<Statement> stmt = db_->Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (model::Status s = stmt->BindAll(args); !s) return std::unexpected(s.error());
    std::vector<TextRow> rows;
    for (;;) {
      Result<bool> more = stmt->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      TextRow row;
      for (int col = 0; col < stmt->ColumnCount(); ++col) {
        Result<Value> v = stmt->Column(col);
        if (!v) return std::unexpected(v.error());
        if (const auto* i = std::get_if<std::int64_t>(&*v)) {
          row.emplace_back(std::to_string(*i));
        } else if (auto* s = std::get_if<std::string>(&*v)) {
          row.emplace_back(std::move(*s));
        } else {
          row.emplace_back();
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Result<std::int64_t> write(std::string_view sql, std::span<const Arg> args) const override {
    Result<ExecResult> res = db_->Exec(sql, args);
    if (!res) return std::unexpected(res.error());
    return res->rows_affected;
  }

  SqliteDatabase* db_;
};

}  // namespace

std::unique_ptr<AppSettingsStore> NewSqliteAppSettingsStore(SqliteDatabase& db) {
  return std::make_unique<SqliteAppSettingsStore>(db);
}

}  // namespace korvane::db
