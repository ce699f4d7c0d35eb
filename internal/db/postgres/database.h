#pragma once

// The database on a PostgreSQL server several instances share, and the PostgreSQL bodies of
// the stores (internal/db/postgres/<store>.cc).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/db/postgres/pg.h"
#include "internal/db/store.h"
#include "internal/model/error.h"

namespace korvane::db {

// Same behaviour and error texts as the SQLite database, plus the claims. Exec runs through
// the batched write path (PgDatabase::Write); it reports no last insert id (a statement that
// needs one says RETURNING). ExecBatch runs the text as one script.
class PostgresDatabase final : public Database {
 public:
  PostgresDatabase(std::string conninfo, std::size_t pool_size);
  ~PostgresDatabase() override;
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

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
  ClaimStore* Claims() override { return claims_.get(); }
  std::string SharedConninfo() const override { return pg_.pool().conninfo(); }
  model::Status Migrate(const std::string& dir) override;
  model::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args) override;
  model::Status ExecBatch(std::string_view text) override;
  void Close() override;

  // The pool and write path beneath the stores, for this module's tests.
  [[nodiscard]] PgDatabase& pg() { return pg_; }

 private:
  mutable PgDatabase pg_;
  std::unique_ptr<RepoStore> repos_;
  std::unique_ptr<DeploymentStore> deployments_;
  std::unique_ptr<LifecycleStore> lifecycle_;
  std::unique_ptr<DeployRequestStore> requests_;
  std::unique_ptr<HookStore> hooks_;
  std::unique_ptr<EnvStore> env_;
  std::unique_ptr<AppSettingsStore> app_settings_;
  std::unique_ptr<ClaimStore> claims_;
  std::unique_ptr<NotificationStore> notifications_;
  std::unique_ptr<QueueStore> queue_;
  std::unique_ptr<CommitStore> commits_;
};

[[nodiscard]] std::unique_ptr<RepoStore> NewPgRepoStore(PgDatabase& pg);
[[nodiscard]] std::unique_ptr<DeploymentStore> NewPgDeploymentStore(PgDatabase& pg);
[[nodiscard]] std::unique_ptr<LifecycleStore> NewPgLifecycleStore(PgDatabase& pg);
[[nodiscard]] std::unique_ptr<DeployRequestStore> NewPgDeployRequestStore(PgDatabase& pg);
[[nodiscard]] std::unique_ptr<HookStore> NewPgHookStore(PgDatabase& pg, std::int64_t kept);
[[nodiscard]] std::unique_ptr<EnvStore> NewPgEnvStore(PgDatabase& pg);
[[nodiscard]] std::unique_ptr<ClaimStore> NewPgClaimStore(PgDatabase& pg);
[[nodiscard]] std::unique_ptr<AppSettingsStore> NewPgAppSettingsStore(PgDatabase& pg);
[[nodiscard]] std::unique_ptr<NotificationStore> NewPgNotificationStore(PgDatabase& pg);

// A status write `sql` with `args` (Write), and with `notice` the outbox fan-out of its event
// right after it in the same transaction (rows::NoticeArgs: `repo_id` 0 for the row just
// inserted, `stamp` the updated_at it writes).
[[nodiscard]] model::Result<PgResult> WriteNotified(PgDatabase& pg, std::string_view sql,
                                                    std::span<const Arg> args, const Notice* notice,
                                                    const model::Time& at, std::int64_t repo_id,
                                                    std::string_view stamp);
[[nodiscard]] std::unique_ptr<QueueStore> NewPgQueueStore(PgDatabase& pg);

// Taken first in the transaction of every capped claim, of records and of previews alike, so
// that each one counts the live claims after every earlier one committed.
inline constexpr std::string_view kClaimCapLockSql = "SELECT pg_advisory_xact_lock(7170031)";
[[nodiscard]] std::unique_ptr<CommitStore> NewPgCommitStore(PgDatabase& pg);

}  // namespace korvane::db
