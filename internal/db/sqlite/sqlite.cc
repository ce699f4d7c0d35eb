#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/observer.h"
#include "internal/db/sqlite/connection.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/group_writer.h"
#include "internal/db/sqlite/statement.h"
#include "internal/model/time.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

constexpr std::size_t kMaxIdleConnections = 32;

// Steps one of the statements that open and end a transaction on `conn`, kept in its cache.
// SQLite's result code.
int runControl(detail::Connection& conn, std::string_view sql) {
  detail::CachedStatement* entry = conn.TakeCached(sql);
  sqlite3_stmt* raw = entry != nullptr ? entry->stmt : nullptr;
  if (raw == nullptr) {
    if (const int rc = sqlite3_prepare_v2(conn.handle, sql.data(), static_cast<int>(sql.size()),
                                          &raw, nullptr);
        rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return rc;
    }
    entry = conn.Adopt(sql, raw);
  }
  const int rc = sqlite3_step(raw);
  sqlite3_reset(raw);
  if (entry != nullptr) {
    detail::Connection::Release(entry);
  } else {
    sqlite3_finalize(raw);
  }
  return rc;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

namespace detail {

void FinalizeStmt::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// A read transaction the point reads of one thread share (RepoStore::ShareReads).
struct SharedRead {
  const SqliteDatabase* db = nullptr;
  std::optional<ConnectionLease> lease{};  // while begun
  GateHold hold{};                         // the commit gate, shared, while begun
  bool begun = false;
  bool failed = false;  // a read in it failed: it ends, and the later reads go alone
  bool alone = false;
  int live = 0;  // its statements not yet destroyed
};

// The shared read transaction of this thread's innermost scope, if any.
thread_local SharedRead* shared_read = nullptr;

// The connections of one Database, shared with the leases that are out so that a lease given
// back after Close still finds its pool.
class Pool {
 public:
  explicit Pool(std::string path) : path_(std::move(path)) {}

  Result<ConnectionLease> Acquire(const std::shared_ptr<Pool>& self) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return model::Fail("sql: database is closed");
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        return ConnectionLease(self, std::move(conn));
      }
    }
    // Setting up a connection reads the schema, so it waits for this process's commits too.
    Result<GateHold> reading = lockGate(commit_gate_, GateHold::kShared);
    if (!reading) return std::unexpected(reading.error());
    Result<std::unique_ptr<Connection>> conn = openConnection(path_);
    if (!conn) return std::unexpected(conn.error());
    return ConnectionLease(self, std::move(*conn));
  }

  void Release(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && idle_.size() < kMaxIdleConnections) {
        idle_.push_back(std::move(conn));
        return;
      }
    }
    conn.reset();  // closed outside the lock
  }

  void Close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
  }

  [[nodiscard]] WriteGate& gate() { return write_gate_; }
  [[nodiscard]] CommitGate& commit_gate() { return commit_gate_; }

 private:
  const std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  WriteGate write_gate_;
  CommitGate commit_gate_;
};

}  // namespace detail

// WriteLock

WriteLock& WriteLock::operator=(WriteLock&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void WriteLock::Release() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->Release();
}

// GateHold

GateHold& GateHold::operator=(GateHold&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
    mode_ = other.mode_;
  }
  return *this;
}

void GateHold::Release() {
  detail::CommitGate* gate = std::exchange(gate_, nullptr);
  if (gate == nullptr) return;
  if (mode_ == kShared) {
    gate->UnlockShared();
  } else {
    gate->UnlockExclusive();
  }
}

// ConnectionLease

ConnectionLease::ConnectionLease(std::shared_ptr<detail::Pool> pool,
                                 std::unique_ptr<detail::Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

ConnectionLease::ConnectionLease(std::shared_ptr<detail::Pool> pool, detail::Connection* borrowed)
    : pool_(std::move(pool)), borrowed_(borrowed) {}

ConnectionLease::ConnectionLease(ConnectionLease&&) noexcept = default;

ConnectionLease::~ConnectionLease() {
  if (conn_) pool_->Release(std::move(conn_));
}

sqlite3* ConnectionLease::handle() const { return connection().handle; }

// Statement

Statement::Statement(ConnectionLease lease, detail::CachedStatement* entry,
                     std::unique_ptr<detail::CachedStatement> owned, detail::SharedRead* shared)
    : lease_(std::move(lease)),
      entry_(entry),
      owned_(std::move(owned)),
      stmt_(entry->stmt),
      shared_(shared) {
  if (shared_ != nullptr) ++shared_->live;
}

Statement::Statement(Statement&& other) noexcept
    : lease_(std::move(other.lease_)),
      entry_(other.entry_),
      owned_(std::move(other.owned_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      shared_(std::exchange(other.shared_, nullptr)),
      types_resolved_(other.types_resolved_),
      row_seen_(other.row_seen_),
      not_prepared_(other.not_prepared_),
      write_lock_(std::move(other.write_lock_)),
      gate_hold_(std::move(other.gate_hold_)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Reset ends the statement's implicit transaction (and may commit it) before the gate and
  // the write lock are let go.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  gate_hold_.Release();
  write_lock_.Release();
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    detail::Connection::Release(entry_);
  }
  if (shared_ != nullptr) --shared_->live;
}

bool Statement::timeColumn(int index) const {
  if (!types_resolved_) {
    detail::ResolveColumnTypes(*entry_);
    types_resolved_ = true;
  }
  return index >= 0 && static_cast<std::size_t>(index) < entry_->time_columns.size() &&
         entry_->time_columns[static_cast<std::size_t>(index)];
}

Error Statement::lastError(int rc) const { return detail::errorFor(lease_.handle(), rc); }

// A first step that fails with SQLITE_ERROR may have failed in SQLite's own re-prepare. Only a
// fresh prepare of the same text tells that apart from a failure while running: when it fails
// too, its error is the one to report. Called with the gate held, as preparing needs.
std::optional<Error> Statement::prepareAfresh() const {
  const char* sql = sqlite3_sql(stmt_);
  if (sql == nullptr) return std::nullopt;
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(lease_.handle(), sql, -1, &raw, nullptr);
  sqlite3_finalize(raw);
  if (rc == SQLITE_OK) return std::nullopt;
  return detail::errorFor(lease_.handle(), rc);
}

Status Statement::BindNull(int index) { return Bind(index, std::monostate{}); }

Status Statement::BindInt64(int index, std::int64_t value) { return Bind(index, value); }

Status Statement::BindText(int index, std::string_view value) { return Bind(index, value); }

Status Statement::Bind(int index, const Arg& value) {
  const int rc = detail::bindArg(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  return {};
}

Status Statement::BindAll(std::span<const Arg> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (Status s = Bind(static_cast<int>(i + 1), args[i]); !s) return s;
  }
  return {};
}

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::Step() {
  if (shared_ != nullptr && sqlite3_stmt_readonly(stmt_) == 0) {
    return model::Fail("sql: a statement that writes inside a shared read");
  }
  if (!gate_hold_.held() && shared_ == nullptr) {
    // SQLite counts COMMIT as read-only, so inside a transaction every statement is a write.
    const bool writes = !sqlite3_stmt_readonly(stmt_) || !sqlite3_get_autocommit(lease_.handle());
    if (writes && !write_lock_.held()) {
      Result<WriteLock> lock = detail::lockWrites(lease_.pool().gate());
      if (!lock) return std::unexpected(lock.error());
      write_lock_ = std::move(*lock);
    }
    Result<GateHold> hold = detail::lockGate(lease_.pool().commit_gate(),
                                             writes ? GateHold::kExclusive : GateHold::kShared);
    if (!hold) {
      if (!writes) ReportStoreError(StoreOperation::kRead);
      return std::unexpected(hold.error());
    }
    gate_hold_ = std::move(*hold);
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    row_seen_ = true;
    return true;
  }
  Result<bool> result = false;
  if (rc != SQLITE_DONE) {
    // A shared transaction that met a failure is not trusted further: later reads go alone.
    if (shared_ != nullptr) shared_->failed = true;
    // The write path counts its own failures (Database::Exec).
    if (sqlite3_stmt_readonly(stmt_) != 0) {
      ReportStoreError(StoreOperation::kRead);
    }
    result = std::unexpected(lastError(rc));
    sqlite3_reset(stmt_);
    if (const int primary = rc & 0xff;
        !row_seen_ && (primary == SQLITE_ERROR || primary == SQLITE_SCHEMA)) {
      if (std::optional<Error> prepare_error = prepareAfresh()) {
        result = std::unexpected(std::move(*prepare_error));
        not_prepared_ = true;
        if (!owned_) owned_ = lease_.connection().Forget(entry_);  // finalized rather than kept
      }
    }
  }
  // Done or failed: a read is over; so is a write unless the connection is inside an explicit
  // transaction, and then other writers may go.
  if (!write_lock_.held() || sqlite3_get_autocommit(lease_.handle())) {
    gate_hold_.Release();
    write_lock_.Release();
  }
  return result;
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

Result<Value> Statement::Column(int index) const {
  sqlite3_stmt* s = stmt_;
  const bool as_time = timeColumn(index);
  switch (sqlite3_column_type(s, index)) {
    case SQLITE_INTEGER: {
      const std::int64_t v = sqlite3_column_int64(s, index);
      if (as_time) return model::TimeFromStoredInteger(v);
      return v;
    }
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, index);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
      if (p == nullptr) return std::unexpected(lastError(SQLITE_NOMEM));
      std::string text(p, static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
      if (as_time) return model::ParseStoredTime(text);
      return text;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, index));
      const int n = sqlite3_column_bytes(s, index);
      if (p == nullptr && n > 0) return std::unexpected(lastError(SQLITE_NOMEM));
      return Blob{std::string(p ? p : "", static_cast<std::size_t>(n))};
    }
    default:
      return std::monostate{};
  }
}

std::int64_t Statement::LastInsertRowId() const {
  return sqlite3_last_insert_rowid(lease_.handle());
}

std::int64_t Statement::Changes() const { return sqlite3_changes64(lease_.handle()); }

// SqliteDatabase

SqliteDatabase::SqliteDatabase(std::string path)
    : path_(std::move(path)),
      pool_(std::make_shared<detail::Pool>(path_)),
      writer_(std::make_unique<detail::GroupWriter>(path_, pool_->gate(), pool_->commit_gate())),
      repos_(NewSqliteRepoStore(*this)),
      deployments_(NewSqliteDeploymentStore(*this)),
      lifecycle_(NewSqliteLifecycleStore(*this)),
      requests_(NewSqliteDeployRequestStore(*this)),
      hooks_(NewSqliteHookStore(*this, kDeliveriesKept)),
      env_(NewSqliteEnvStore(*this)),
      app_settings_(NewSqliteAppSettingsStore(*this)),
      notifications_(NewSqliteNotificationStore(*this)),
      queue_(NewSqliteQueueStore(*this)),
      commits_(NewSqliteCommitStore(*this)) {}

SqliteDatabase::~SqliteDatabase() { Close(); }

void SqliteDatabase::Close() {
  pool_->Close();
  writer_->Close();  // the writes already waiting still run, on the writer's own connection
}

std::unique_ptr<HookStore> SqliteDatabase::NewHookStore(std::int64_t kept) {
  return NewSqliteHookStore(*this, kept);
}

Status SqliteDatabase::Migrate(const std::string& dir) { return MigrateSqlite(*this, dir); }

std::size_t SqliteDatabase::PendingWrites() const { return writer_->Pending(); }

Result<Statement> SqliteDatabase::Prepare(std::string_view sql) {
  endSharedRead();
  Result<ConnectionLease> lease = pool_->Acquire(pool_);
  Result<Statement> stmt =
      lease ? prepareStatement(std::move(*lease), sql, nullptr) : std::unexpected(lease.error());
  if (!stmt) ReportStoreError(StoreOperation::kRead);
  return stmt;
}

Result<Statement> SqliteDatabase::PreparePointRead(std::string_view sql) {
  detail::SharedRead* shared = detail::shared_read;
  if (shared == nullptr || shared->db != this) return Prepare(sql);
  if (shared->failed) {
    endShared(*shared);
    shared->alone = true;
  }
  if (shared->alone) return Prepare(sql);
  if (!shared->begun) {
    if (Status begun = beginShared(*shared); !begun) {
      ReportStoreError(StoreOperation::kRead);
      return std::unexpected(begun.error());
    }
  }
  Result<Statement> stmt =
      prepareStatement(ConnectionLease(pool_, &shared->lease->connection()), sql, shared);
  if (!stmt) ReportStoreError(StoreOperation::kRead);
  return stmt;
}

Result<Statement> SqliteDatabase::prepareStatement(ConnectionLease lease, std::string_view sql,
                                                   detail::SharedRead* shared) {
  detail::Connection& conn = lease.connection();
  detail::CachedStatement* entry = conn.TakeCached(sql);
  std::unique_ptr<detail::CachedStatement> owned;
  if (entry == nullptr) {
    if (sql.size() > INT_MAX) return std::unexpected(Error{sqlite3_errstr(SQLITE_TOOBIG)});
    // Preparing may read the schema from the file (a shared read holds the gate already).
    Result<GateHold> reading = detail::lockGate(pool_->commit_gate(), GateHold::kShared);
    if (!reading) return std::unexpected(reading.error());
    sqlite3_stmt* raw = nullptr;
    const int rc =
        sqlite3_prepare_v2(conn.handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(detail::errorFor(conn.handle, rc));
    }
    if (raw == nullptr) return model::Fail("no statement in the SQL text");
    entry = conn.Adopt(sql, raw);
    if (entry == nullptr) {
      owned = std::make_unique<detail::CachedStatement>();
      owned->stmt = raw;
      entry = owned.get();
    }
  }
  return Statement(std::move(lease), entry, std::move(owned), shared);
}

Status SqliteDatabase::beginShared(detail::SharedRead& shared) {
  Result<ConnectionLease> lease = pool_->Acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  // Held from BEGIN to COMMIT: the transaction's lock is a reader's lock all along.
  Result<GateHold> hold = detail::lockGate(pool_->commit_gate(), GateHold::kShared);
  if (!hold) return std::unexpected(hold.error());
  if (const int rc = runControl(lease->connection(), "BEGIN"); rc != SQLITE_DONE) {
    return std::unexpected(detail::errorFor(lease->handle(), rc));
  }
  shared.lease.emplace(std::move(*lease));
  shared.hold = std::move(*hold);
  shared.begun = true;
  return {};
}

void SqliteDatabase::endShared(detail::SharedRead& shared) {
  if (!shared.begun || shared.live > 0) return;
  detail::Connection& conn = shared.lease->connection();
  // A read transaction's COMMIT only lets its lock go; should it fail, nothing of it may stay
  // on the connection that goes back to the pool.
  if (runControl(conn, "COMMIT") != SQLITE_DONE && !sqlite3_get_autocommit(conn.handle)) {
    (void)runControl(conn, "ROLLBACK");
  }
  shared.begun = false;
  shared.hold.Release();
  shared.lease.reset();
}

void SqliteDatabase::endSharedRead() {
  detail::SharedRead* shared = detail::shared_read;
  if (shared != nullptr && shared->db == this) endShared(*shared);
}

// The scope of RepoStore::ShareReads on SQLite: this thread's shared read transaction.
class SqliteSharedReads final : public RepoStore::SharedReads {
 public:
  explicit SqliteSharedReads(SqliteDatabase& db) : db_(db), outer_(detail::shared_read) {
    state_.db = &db;
    detail::shared_read = &state_;
  }
  SqliteSharedReads(const SqliteSharedReads&) = delete;
  SqliteSharedReads& operator=(const SqliteSharedReads&) = delete;
  ~SqliteSharedReads() override {
    db_.endShared(state_);
    detail::shared_read = outer_;
  }

 private:
  SqliteDatabase& db_;
  detail::SharedRead state_;
  detail::SharedRead* outer_;
};

std::unique_ptr<RepoStore::SharedReads> SqliteDatabase::ShareReads() {
  return std::make_unique<SqliteSharedReads>(*this);
}

Result<ExecResult> SqliteDatabase::Exec(std::string_view sql, std::span<const Arg> args) {
  endSharedRead();
  Result<ExecResult> res = writer_->Exec(sql, args);
  if (!res) ReportStoreError(StoreOperation::kWrite);
  return res;
}

Result<ExecResult> SqliteDatabase::ExecThen(std::string_view sql, std::span<const Arg> args,
                                            std::string_view then_sql,
                                            std::span<const Arg> then_args) {
  endSharedRead();
  Result<ExecResult> res = writer_->ExecThen(sql, args, then_sql, then_args);
  if (!res) ReportStoreError(StoreOperation::kWrite);
  return res;
}

Status SqliteDatabase::ExecBatch(std::string_view text) {
  endSharedRead();
  text = text.substr(0, text.find('\0'));
  Result<ConnectionLease> lease = pool_->Acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  // Held for the whole text, so that a transaction the text opens itself cannot be stalled by
  // another writer of this process.
  Result<WriteLock> lock = detail::lockWrites(pool_->gate());
  if (!lock) return std::unexpected(lock.error());
  // Each statement of the text may commit. Holding the gate for the whole text rather than per
  // statement also covers a transaction the text opens itself, and is safe: while it is held
  // this thread waits for nothing of this process, only for other processes' locks.
  Result<GateHold> gate = detail::lockGate(pool_->commit_gate(), GateHold::kExclusive);
  if (!gate) return std::unexpected(gate.error());
  sqlite3* h = lease->handle();
  std::string_view rest = trimSpace(text);
  while (!rest.empty()) {
    if (rest.size() > INT_MAX) return std::unexpected(Error{sqlite3_errstr(SQLITE_TOOBIG)});
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(h, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(detail::errorFor(h, rc));
    const std::size_t consumed = tail ? static_cast<std::size_t>(tail - rest.data()) : rest.size();
    if (stmt) {
      if (const int want = sqlite3_bind_parameter_count(stmt.get()); want > 0) {
        return model::Fail(fmt::format("not enough args to execute query: want {} got 0", want));
      }
      int step_rc;
      while ((step_rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      }
      if (step_rc != SQLITE_DONE) return std::unexpected(detail::errorFor(h, step_rc));
    } else if (consumed == 0) {
      break;  // only comments or blanks are left
    }
    rest = trimSpace(rest.substr(consumed));
  }
  return {};
}

std::unique_ptr<SqliteDatabase> OpenSqlite(std::string path) {
  return std::make_unique<SqliteDatabase>(std::move(path));
}

std::unique_ptr<Database> Open(std::string path) { return OpenSqlite(std::move(path)); }

}  // namespace korvane::db
