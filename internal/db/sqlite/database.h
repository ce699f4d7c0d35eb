#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/db/store.h"
#include "internal/model/error.h"

namespace korvane::db {

namespace detail {
class GroupWriter;
class Pool;
struct SharedRead;
}  // namespace detail

class ConnectionLease;
class SqliteSharedReads;

// One prepared statement; declared in internal/db/sqlite/statement.h, which only this module
// and its tests include.
class Statement;

// The database on SQLite: a pool of SQLite connections on one file, safe for use from
// many threads. Connections are opened on first use (read-write-create, serialized mode,
// busy_timeout 5000 ms, locking_mode NORMAL, synchronous NORMAL), so the file is created by
// the first statement that runs. Writes of this process are serialized, and its readers wait
// for its commits, so that they never fail each other with "database is locked"; another
// process's lock is waited for up to 5000 ms, then the statement fails with
// "database is locked".
class SqliteDatabase final : public Database {
 public:
  // Touches no file.
  explicit SqliteDatabase(std::string path);
  ~SqliteDatabase() override;  // closes every connection
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  RepoStore& Repos() override { return *repos_; }
  DeploymentStore& Deployments() override { return *deployments_; }
  LifecycleStore& Lifecycle() override { return *lifecycle_; }
  DeployRequestStore& DeployRequests() override { return *requests_; }
  HookStore& Hooks() override { return *hooks_; }
  EnvStore& Env() override { return *env_; }
  AppSettingsStore& AppSettings() override { return *app_settings_; }
  NotificationStore& Notifications() override { return *notifications_; }
  QueueStore& Queue() override { return *queue_; }
  CommitStore& Commits() override { return *commits_; }
  std::unique_ptr<HookStore> NewHookStore(std::int64_t kept) override;
  // The file is this process's alone: no claims, nothing to relay.
  ClaimStore* Claims() override { return nullptr; }
  std::string SharedConninfo() const override { return {}; }
  model::Status Migrate(const std::string& dir) override;

  // Leases a connection (opening one when none is idle) and prepares `sql` on it, reusing a
  // statement kept from an earlier call on that connection. Errors: SQLite's message, with
  // ": <os error>" after open and I/O failures; "sql: database is closed" after Close.
  // For this module's own use (Statement is not part of its public face).
  [[nodiscard]] model::Result<Statement> Prepare(std::string_view sql);
  // Prepare for a point read: inside a scope of ShareReads on this thread, the statement runs
  // in that scope's read transaction (begun here when it has not begun yet); elsewhere, and
  // once a read of the scope failed, as Prepare. Only for statements that read.
  [[nodiscard]] model::Result<Statement> PreparePointRead(std::string_view sql);
  // See RepoStore::ShareReads.
  [[nodiscard]] std::unique_ptr<RepoStore::SharedReads> ShareReads();

  // The write path: runs one statement with `args` bound, to its end, and reports the last
  // insert row id and changed-row count. Writes waiting at the same moment (up to 256, and
  // up to 4 MiB of SQL and values) share one transaction (each in its own savepoint, so a
  // failing one fails alone) and one commit; the result comes only once that commit has
  // succeeded, and a failed commit fails them all. A statement that controls transactions
  // (BEGIN, COMMIT, SAVEPOINT...) fails with "not authorized".
  [[nodiscard]] model::Result<ExecResult> Exec(std::string_view sql,
                                               std::span<const Arg> args) override;

  // Exec of `sql`, then of `then_sql` in the same savepoint: both rows are written or neither
  // (a status write and the notification outbox rows it causes). The result is `sql`'s.
  [[nodiscard]] model::Result<ExecResult> ExecThen(std::string_view sql, std::span<const Arg> args,
                                                   std::string_view then_sql,
                                                   std::span<const Arg> then_args);

  // Calls of Exec accepted and not yet answered (waiting for their group or running in it).
  [[nodiscard]] std::size_t PendingWrites() const;

  // Runs a text of statements with no parameter values, one by one on one connection under
  // the write lock and the commit gate held exclusively (this process's reads wait until the
  // text is done): the text ends at its first NUL byte; comments and empty statements are
  // skipped; a statement with parameter markers fails with
  // "not enough args to execute query: want <n> got 0". Statements run before a failing one
  // stay applied.
  [[nodiscard]] model::Status ExecBatch(std::string_view text) override;

  // Refuses later calls with "sql: database is closed", closes every idle connection now and
  // every leased one when it is given back, and returns once the writes already waiting in
  // Exec have finished. Idempotent.
  void Close() override;

 private:
  friend class SqliteSharedReads;
  [[nodiscard]] model::Result<Statement> prepareStatement(ConnectionLease lease,
                                                          std::string_view sql,
                                                          detail::SharedRead* shared);
  [[nodiscard]] model::Status beginShared(detail::SharedRead& shared);
  // Commits this thread's shared read transaction unless a statement of it is still open.
  void endShared(detail::SharedRead& shared);
  // endShared of this thread's shared read on this database, if any: every other call of the
  // database ends it first, so that a write never waits for this thread's own read lock.
  void endSharedRead();

  std::string path_;
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::GroupWriter> writer_;  // uses pool_'s write gate
  std::unique_ptr<RepoStore> repos_;
  std::unique_ptr<DeploymentStore> deployments_;
  std::unique_ptr<LifecycleStore> lifecycle_;
  std::unique_ptr<DeployRequestStore> requests_;
  std::unique_ptr<HookStore> hooks_;
  std::unique_ptr<EnvStore> env_;
  std::unique_ptr<AppSettingsStore> app_settings_;
  std::unique_ptr<NotificationStore> notifications_;
  std::unique_ptr<QueueStore> queue_;
  std::unique_ptr<CommitStore> commits_;
};

// A handle on `path`, with the SQLite-only calls (Prepare, PendingWrites) this module's tests
// use. Touches no file.
[[nodiscard]] std::unique_ptr<SqliteDatabase> OpenSqlite(std::string path);

// The SQLite bodies of the stores (internal/db/sqlite/<store>.cc), on `db`, which outlives
// them.
[[nodiscard]] std::unique_ptr<RepoStore> NewSqliteRepoStore(SqliteDatabase& db);
[[nodiscard]] std::unique_ptr<DeploymentStore> NewSqliteDeploymentStore(SqliteDatabase& db);
[[nodiscard]] std::unique_ptr<LifecycleStore> NewSqliteLifecycleStore(SqliteDatabase& db);
[[nodiscard]] std::unique_ptr<DeployRequestStore> NewSqliteDeployRequestStore(SqliteDatabase& db);
[[nodiscard]] std::unique_ptr<HookStore> NewSqliteHookStore(SqliteDatabase& db, std::int64_t kept);
[[nodiscard]] std::unique_ptr<EnvStore> NewSqliteEnvStore(SqliteDatabase& db);
[[nodiscard]] std::unique_ptr<AppSettingsStore> NewSqliteAppSettingsStore(SqliteDatabase& db);

[[nodiscard]] std::unique_ptr<NotificationStore> NewSqliteNotificationStore(SqliteDatabase& db);

// A status write `sql` with `args` (Exec), and with `notice` the outbox fan-out of its event
// right after it in the same savepoint (rows::NoticeArgs: `repo_id` 0 for the row just
// inserted, `stamp` the updated_at it writes).
[[nodiscard]] model::Result<ExecResult> ExecNotified(SqliteDatabase& db, std::string_view sql,
                                                     std::span<const Arg> args,
                                                     const Notice* notice, const model::Time& at,
                                                     std::int64_t repo_id, std::string_view stamp);
[[nodiscard]] std::unique_ptr<QueueStore> NewSqliteQueueStore(SqliteDatabase& db);
[[nodiscard]] std::unique_ptr<CommitStore> NewSqliteCommitStore(SqliteDatabase& db);

// Runs the migrations of `dir` on `db` (see db::Migrate).
[[nodiscard]] model::Status MigrateSqlite(SqliteDatabase& db, const std::string& dir);

}  // namespace korvane::db
