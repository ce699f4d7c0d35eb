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

bool isTimeDeclType(const char* decl) {
  if (decl == nullptr) return false;
  std::string lower(decl);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "date" || lower == "datetime" || lower == "timestamp";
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

ConnectionLease::ConnectionLease(ConnectionLease&&) noexcept = default;

ConnectionLease::~ConnectionLease() {
  if (conn_) pool_->Release(std::move(conn_));
}

sqlite3* ConnectionLease::handle() const { return conn_->handle; }

// Statement

Statement::Statement(ConnectionLease lease,
                     std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt,
                     std::string cache_key)
    : lease_(std::move(lease)), stmt_(std::move(stmt)), cache_key_(std::move(cache_key)) {}

Statement::Statement(Statement&&) noexcept = default;

Statement::~Statement() {
  if (!stmt_) return;
  // Reset ends the statement's implicit transaction (and may commit it) before the gate and
  // the write lock are let go.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  gate_hold_.Release();
  write_lock_.Release();
  if (!cache_key_.empty()) lease_.connection().Keep(std::move(cache_key_), stmt_.release());
}

Error Statement::lastError(int rc) const { return detail::errorFor(lease_.handle(), rc); }

// A first step that fails with SQLITE_ERROR may have failed in SQLite's own re-prepare. Only a
// fresh prepare of the same text tells that apart from a failure while running: when it fails
// too, its error is the one to report. Called with the gate held, as preparing needs.
std::optional<Error> Statement::prepareAfresh() const {
  const char* sql = sqlite3_sql(stmt_.get());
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
  const int rc = detail::bindArg(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  return {};
}

Status Statement::BindAll(std::span<const Arg> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (Status s = Bind(static_cast<int>(i + 1), args[i]); !s) return s;
  }
  return {};
}

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_.get()); }

Result<bool> Statement::Step() {
  if (!gate_hold_.held()) {
    // SQLite counts COMMIT as read-only, so inside a transaction every statement is a write.
    const bool writes =
        !sqlite3_stmt_readonly(stmt_.get()) || !sqlite3_get_autocommit(lease_.handle());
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
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) {
    row_seen_ = true;
    return true;
  }
  Result<bool> result = false;
  if (rc != SQLITE_DONE) {
    // The write path counts its own failures (Database::Exec).
    if (sqlite3_stmt_readonly(stmt_.get()) != 0) {
      ReportStoreError(StoreOperation::kRead);
    }
    result = std::unexpected(lastError(rc));
    sqlite3_reset(stmt_.get());
    if (const int primary = rc & 0xff;
        !row_seen_ && (primary == SQLITE_ERROR || primary == SQLITE_SCHEMA)) {
      if (std::optional<Error> prepare_error = prepareAfresh()) {
        result = std::unexpected(std::move(*prepare_error));
        not_prepared_ = true;
        cache_key_.clear();  // finalized rather than kept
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

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_.get()); }

std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_.get(), index);
  return name ? name : "";
}

Result<Value> Statement::Column(int index) const {
  sqlite3_stmt* s = stmt_.get();
  const bool as_time = isTimeDeclType(sqlite3_column_decltype(s, index));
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
  Result<Statement> stmt = prepareStatement(sql);
  if (!stmt) ReportStoreError(StoreOperation::kRead);
  return stmt;
}
Result<Statement> SqliteDatabase::prepareStatement(std::string_view sql) {
  Result<ConnectionLease> lease = pool_->Acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  std::string key(sql);
  std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt(lease->connection().TakeCached(key));
  if (!stmt) {
    if (sql.size() > INT_MAX) return std::unexpected(Error{sqlite3_errstr(SQLITE_TOOBIG)});
    // Preparing may read the schema from the file.
    Result<GateHold> reading = detail::lockGate(pool_->commit_gate(), GateHold::kShared);
    if (!reading) return std::unexpected(reading.error());
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(lease->handle(), sql.data(), static_cast<int>(sql.size()),
                                      &raw, nullptr);
    stmt.reset(raw);
    if (rc != SQLITE_OK) return std::unexpected(detail::errorFor(lease->handle(), rc));
    if (!stmt) return model::Fail("no statement in the SQL text");
  }
  return Statement(std::move(*lease), std::move(stmt), std::move(key));
}

Result<ExecResult> SqliteDatabase::Exec(std::string_view sql, std::span<const Arg> args) {
  Result<ExecResult> res = writer_->Exec(sql, args);
  if (!res) ReportStoreError(StoreOperation::kWrite);
  return res;
}

Result<ExecResult> SqliteDatabase::ExecThen(std::string_view sql, std::span<const Arg> args,
                                            std::string_view then_sql,
                                            std::span<const Arg> then_args) {
  Result<ExecResult> res = writer_->ExecThen(sql, args, then_sql, then_args);
  if (!res) ReportStoreError(StoreOperation::kWrite);
  return res;
}

Status SqliteDatabase::ExecBatch(std::string_view text) {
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
