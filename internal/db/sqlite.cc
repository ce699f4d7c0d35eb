#include "internal/db/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/db/os_error.h"
#include "internal/db/time_parse.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxIdleConnections = 32;
constexpr std::size_t kMaxCachedStatements = 16;

// SQLite's message for the connection; open and I/O failures (other than out of memory) also
// name the operating system's error, which is what tells a missing directory from a full disk.
Error errorFor(sqlite3* handle, int rc) {
  if (handle == nullptr) return Error{sqlite3_errstr(rc)};
  std::string message = sqlite3_errmsg(handle);
  const int ext = sqlite3_extended_errcode(handle);
  const int primary = ext & 0xff;
  if (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && ext != SQLITE_IOERR_NOMEM)) {
    if (const int err = sqlite3_system_errno(handle); err != 0) {
      message += ": ";
      message += OSErrorText(err);
    }
  }
  return Error{std::move(message)};
}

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

// One open connection and the statements kept for reuse on it, keyed by their SQL text.
struct Connection {
  explicit Connection(sqlite3* h) : handle(h) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    sqlite3_close_v2(handle);
  }

  sqlite3_stmt* TakeCached(const std::string& sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    cache.erase(it);
    return stmt;
  }
  void Keep(std::string sql, sqlite3_stmt* stmt) {
    if (cache.size() >= kMaxCachedStatements || !cache.emplace(std::move(sql), stmt).second) {
      sqlite3_finalize(stmt);
    }
  }

  sqlite3* handle;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
};

Result<std::unique_ptr<Connection>> openConnection(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (raw == nullptr) return std::unexpected(errorFor(nullptr, rc));
  auto conn = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) return std::unexpected(errorFor(raw, rc));
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(errorFor(raw, SQLITE_ERROR));
  }
  for (const char* pragma : {"PRAGMA locking_mode=NORMAL", "PRAGMA synchronous=NORMAL"}) {
    if (const int prc = sqlite3_exec(raw, pragma, nullptr, nullptr, nullptr); prc != SQLITE_OK) {
      return std::unexpected(errorFor(raw, prc));
    }
  }
  return conn;
}

// A lock whose wait is bounded. Built on a condition variable rather than std::timed_mutex so
// that thread sanitizers understand it.
class WriteGate {
 public:
  bool TryAcquireFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!free_.wait_for(lock, timeout, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mu_
};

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

  // This process's write lock. Waiting for it counts like waiting for a file lock: after the
  // busy timeout the write fails as SQLite would.
  Result<WriteLock> LockWrites() {
    if (!write_gate_.TryAcquireFor(std::chrono::milliseconds(kBusyTimeoutMs))) {
      return model::Fail("database is locked");
    }
    return WriteLock(&write_gate_);
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  WriteGate write_gate_;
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
  // Reset ends the statement's implicit transaction before the write lock is let go.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  write_lock_.Release();
  if (!cache_key_.empty()) lease_.connection().Keep(std::move(cache_key_), stmt_.release());
}

Error Statement::lastError(int rc) const { return errorFor(lease_.handle(), rc); }

Status Statement::BindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  return {};
}

Status Statement::BindInt64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  return {};
}

Status Statement::BindText(int index, std::string_view value) {
  // A non-null pointer even for the empty text, so that it binds as text and not as NULL.
  const char* data = value.empty() ? "" : value.data();
  const int rc =
      sqlite3_bind_text64(stmt_.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  return {};
}

Status Statement::Bind(int index, const Arg& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return BindInt64(index, *i);
  if (const auto* s = std::get_if<std::string_view>(&value)) return BindText(index, *s);
  return BindNull(index);
}

Status Statement::BindAll(std::span<const Arg> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (Status s = Bind(static_cast<int>(i + 1), args[i]); !s) return s;
  }
  return {};
}

int Statement::ParameterCount() const { return sqlite3_bind_parameter_count(stmt_.get()); }

Result<bool> Statement::Step() {
  if (!write_lock_.held() && !sqlite3_stmt_readonly(stmt_.get())) {
    Result<WriteLock> lock = lease_.pool().LockWrites();
    if (!lock) return std::unexpected(lock.error());
    write_lock_ = std::move(*lock);
  }
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  Result<bool> result = false;
  if (rc != SQLITE_DONE) {
    result = std::unexpected(lastError(rc));
    sqlite3_reset(stmt_.get());
  }
  // Done or failed: unless the connection is inside an explicit transaction, the write is
  // over and other writers may go.
  if (write_lock_.held() && sqlite3_get_autocommit(lease_.handle())) write_lock_.Release();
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
      if (as_time) return TimeFromStoredInteger(v);
      return v;
    }
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, index);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, index));
      if (p == nullptr) return std::unexpected(lastError(SQLITE_NOMEM));
      std::string text(p, static_cast<std::size_t>(sqlite3_column_bytes(s, index)));
      if (as_time) return ParseStoredTime(text);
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

// Database

Database::Database(std::string path)
    : path_(std::move(path)), pool_(std::make_shared<detail::Pool>(path_)) {}

Database::~Database() { Close(); }

void Database::Close() { pool_->Close(); }

Result<Statement> Database::Prepare(std::string_view sql) {
  Result<ConnectionLease> lease = pool_->Acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  std::string key(sql);
  std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt(lease->connection().TakeCached(key));
  if (!stmt) {
    if (sql.size() > INT_MAX) return std::unexpected(Error{sqlite3_errstr(SQLITE_TOOBIG)});
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(lease->handle(), sql.data(), static_cast<int>(sql.size()),
                                      &raw, nullptr);
    stmt.reset(raw);
    if (rc != SQLITE_OK) return std::unexpected(errorFor(lease->handle(), rc));
    if (!stmt) return model::Fail("no statement in the SQL text");
  }
  return Statement(std::move(*lease), std::move(stmt), std::move(key));
}

Result<ExecResult> Database::Exec(std::string_view sql, std::span<const Arg> args) {
  Result<Statement> stmt = Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status bound = stmt->BindAll(args); !bound) return std::unexpected(bound.error());
  for (;;) {  // Step takes the write lock for a statement that changes the database
    Result<bool> row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return ExecResult{.last_insert_id = stmt->LastInsertRowId(), .rows_affected = stmt->Changes()};
}

Status Database::ExecBatch(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  Result<ConnectionLease> lease = pool_->Acquire(pool_);
  if (!lease) return std::unexpected(lease.error());
  // Held for the whole text, so that a transaction the text opens itself cannot be stalled by
  // another writer of this process.
  Result<WriteLock> lock = pool_->LockWrites();
  if (!lock) return std::unexpected(lock.error());
  sqlite3* h = lease->handle();
  std::string_view rest = trimSpace(text);
  while (!rest.empty()) {
    if (rest.size() > INT_MAX) return std::unexpected(Error{sqlite3_errstr(SQLITE_TOOBIG)});
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(h, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(errorFor(h, rc));
    const std::size_t consumed = tail ? static_cast<std::size_t>(tail - rest.data()) : rest.size();
    if (stmt) {
      if (const int want = sqlite3_bind_parameter_count(stmt.get()); want > 0) {
        return model::Fail(fmt::format("not enough args to execute query: want {} got 0", want));
      }
      int step_rc;
      while ((step_rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      }
      if (step_rc != SQLITE_DONE) return std::unexpected(errorFor(h, step_rc));
    } else if (consumed == 0) {
      break;  // only comments or blanks are left
    }
    rest = trimSpace(rest.substr(consumed));
  }
  return {};
}

Result<std::unique_ptr<Database>> Open(std::string path) {
  return std::make_unique<Database>(std::move(path));
}

}  // namespace korvane::db
