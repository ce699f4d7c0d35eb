/*
 * Builds the PostgreSQL database by giving one shared PgDatabase to every store, and forwards raw
 * statements, scripts, migration and closing to it.
 */
#include "internal/db/postgres/database.h"

#include <string>
#include <utility>

namespace korvane::db {

// The stores are handed pg_, so it must stay the first member: members are built in declaration
// order and destroyed in reverse.
PostgresDatabase::PostgresDatabase(std::string conninfo, std::size_t pool_size)
    : pg_(std::move(conninfo), pool_size),
      repos_(NewPgRepoStore(pg_)),
      deployments_(NewPgDeploymentStore(pg_)),
      lifecycle_(NewPgLifecycleStore(pg_)),
      requests_(NewPgDeployRequestStore(pg_)),
      hooks_(NewPgHookStore(pg_, kDeliveriesKept)),
      env_(NewPgEnvStore(pg_)),
      app_settings_(NewPgAppSettingsStore(pg_)),
      claims_(NewPgClaimStore(pg_)),
      notifications_(NewPgNotificationStore(pg_)),
      queue_(NewPgQueueStore(pg_)),
      commits_(NewPgCommitStore(pg_)) {}

PostgresDatabase::~PostgresDatabase() { Close(); }

// The new store shares pg_ and belongs to the caller, who must drop it before this database goes.
std::unique_ptr<HookStore> PostgresDatabase::NewHookStore(std::int64_t kept) {
  return NewPgHookStore(pg_, kept);
}

model::Status PostgresDatabase::Migrate(const std::string& dir) {
  return MigratePostgresBelow(pg_, dir);
}

model::Result<ExecResult> PostgresDatabase::Exec(std::string_view sql, std::span<const Arg> args) {
  model::Result<PgResult> res = pg_.Write(sql, args);
  if (!res) return std::unexpected(res.error());
  return ExecResult{.last_insert_id = 0, .rows_affected = res->Affected()};
}

model::Status PostgresDatabase::ExecBatch(std::string_view text) {
  model::Result<PgLease> conn = pg_.pool().Acquire();
  if (!conn) return std::unexpected(conn.error());
  // Only the text before the first NUL is run; with none, find gives npos and substr keeps it all.
  return (*conn)->ExecScript(std::string(text.substr(0, text.find('\0'))));
}

void PostgresDatabase::Close() { pg_.Close(); }

std::unique_ptr<Database> OpenPostgres(std::string conninfo, std::size_t pool_size) {
  return std::make_unique<PostgresDatabase>(std::move(conninfo), pool_size);
}

}  // namespace korvane::db
