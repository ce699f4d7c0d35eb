#include "internal/db/sqlite/connection.h"

#include <fcntl.h>
#include <sqlite3.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/db/sqlite/os_error.h"

namespace korvane::db::detail {

namespace {
constexpr std::size_t kMaxCachedStatements = 16;
// How many shared holds of any gate this thread has.
thread_local int shared_holds = 0;

// When SQLite's read-write open of a database file fails, it tries again read-only, and the
// error number it keeps is that second attempt's: a missing file in a directory the process
// may not write gives "no such file or directory" where "permission denied" stopped the open.
// Its "open" system call is wrapped so that the error of the last failed open that was to
// create a file is remembered on the calling thread.
using OpenCall = int (*)(const char*, int, int);
OpenCall sqlite_open = nullptr;  // set once, before the wrapper is installed
thread_local int failed_create_errno = 0;

int recordingOpen(const char* path, int flags, int mode) {
  const int fd = sqlite_open(path, flags, mode);
  if (fd < 0 && (flags & O_CREAT) != 0) failed_create_errno = errno;  // errno itself kept
  return fd;
}

void wrapOpenCall() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr ||
        vfs->xSetSystemCall == nullptr) {
      return;  // another VFS: its own error number stays
    }
    sqlite_open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    if (sqlite_open == nullptr) return;
    (void)vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&recordingOpen));
  });
}

std::string withOSError(std::string message, int errnum) {
  if (errnum != 0) {
    message += ": ";
    message += OSErrorText(errnum);
  }
  return message;
}

}  // namespace

model::Error errorFor(sqlite3* handle, int rc) {
  if (handle == nullptr) return model::Error{sqlite3_errstr(rc)};
  std::string message = sqlite3_errmsg(handle);
  const int ext = sqlite3_extended_errcode(handle);
  const int primary = ext & 0xff;
  if (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && ext != SQLITE_IOERR_NOMEM)) {
    message = withOSError(std::move(message), sqlite3_system_errno(handle));
  }
  // The file cannot be opened, or another process holds its lock past the busy timeout: the
  // database is unreachable. A unique key refused the row: a conflict (every other constraint,
  // a trigger's refusal among them, stays a failure of the statement).
  model::ErrorKind kind = model::ErrorKind::kInternal;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    kind = model::ErrorKind::kUnavailable;
  } else if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    kind = model::ErrorKind::kConflict;
  }
  return model::Error{std::move(message), kind};
}

int bindArg(sqlite3_stmt* stmt, int index, const Arg& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return sqlite3_bind_int64(stmt, index, *i);
  if (const auto* s = std::get_if<std::string_view>(&value)) {
    // A non-null pointer even for the empty text, so that it binds as text and not as NULL.
    const char* data = s->empty() ? "" : s->data();
    return sqlite3_bind_text64(stmt, index, data, s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return sqlite3_bind_null(stmt, index);
}

bool IsTimeDeclType(const char* decl) {
  if (decl == nullptr) return false;
  const std::string_view d(decl);
  auto is = [d](std::string_view want) {
    if (d.size() != want.size()) return false;
    for (std::size_t i = 0; i < d.size(); ++i) {
      char c = d[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return is("date") || is("datetime") || is("timestamp");
}

void ResolveColumnTypes(CachedStatement& entry) {
  const int prepared = sqlite3_stmt_status(entry.stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  const int n = sqlite3_column_count(entry.stmt);
  if (entry.prepared_as == prepared && entry.time_columns.size() == static_cast<std::size_t>(n)) {
    return;
  }
  entry.time_columns.assign(static_cast<std::size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    entry.time_columns[static_cast<std::size_t>(i)] =
        IsTimeDeclType(sqlite3_column_decltype(entry.stmt, i));
  }
  entry.prepared_as = prepared;
}

void ConfigureSqliteOnce() {
  static const bool configured = [] {
    // SQLITE_MISUSE when SQLite has started already (another user of it in this process).
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)configured;
}

Connection::~Connection() {
  for (const auto& entry : cache) sqlite3_finalize(entry->stmt);
  sqlite3_close_v2(handle);
}

CachedStatement* Connection::TakeCached(std::string_view sql) {
  for (const auto& entry : cache) {
    if (std::string_view(entry->sql) != sql) continue;
    if (entry->in_use) return nullptr;
    entry->in_use = true;
    return entry.get();
  }
  return nullptr;
}

CachedStatement* Connection::Adopt(std::string_view sql, sqlite3_stmt* stmt) {
  if (cache.size() >= kMaxCachedStatements) return nullptr;
  for (const auto& entry : cache) {
    if (std::string_view(entry->sql) == sql) return nullptr;
  }
  auto entry = std::make_unique<CachedStatement>();
  entry->sql.assign(sql);
  entry->stmt = stmt;
  entry->in_use = true;
  cache.push_back(std::move(entry));
  return cache.back().get();
}

std::unique_ptr<CachedStatement> Connection::Forget(CachedStatement* entry) {
  std::unique_ptr<CachedStatement> taken;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->get() != entry) continue;
    taken = std::move(*it);
    cache.erase(it);
    break;
  }
  return taken;
}

model::Result<std::unique_ptr<Connection>> openConnection(const std::string& path) {
  ConfigureSqliteOnce();
  wrapOpenCall();
  sqlite3* raw = nullptr;
  failed_create_errno = 0;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  const int create_errno = failed_create_errno;
  if (raw == nullptr) return std::unexpected(errorFor(nullptr, rc));
  auto conn = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) {
    // The file could not be opened: the read-write attempt's error is what stopped it.
    if ((sqlite3_extended_errcode(raw) & 0xff) == SQLITE_CANTOPEN && create_errno != 0 &&
        sqlite3_system_errno(raw) != 0) {
      return std::unexpected(model::Error{withOSError(sqlite3_errmsg(raw), create_errno),
                                          model::ErrorKind::kUnavailable});
    }
    return std::unexpected(errorFor(raw, rc));
  }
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

bool WriteGate::TryAcquireFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!free_.wait_for(lock, timeout, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void WriteGate::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  free_.notify_one();
}

model::Result<WriteLock> lockWrites(WriteGate& gate) {
  if (!gate.TryAcquireFor(std::chrono::milliseconds(kBusyTimeoutMs))) {
    return model::Fail(model::ErrorKind::kUnavailable, "database is locked");
  }
  return WriteLock(&gate);
}

bool CommitGate::LockSharedFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const unsigned long seen = exclusive_ends_;
  const bool nested = shared_holds > 0;
  const std::thread::id self = std::this_thread::get_id();
  if (!readers_may_go_.wait_for(lock, timeout, [&] {
        return writer_thread_ == self ||
               (!writer_ && (nested || writers_waiting_ == 0 || exclusive_ends_ != seen));
      })) {
    return false;
  }
  ++readers_;
  ++shared_holds;
  return true;
}

void CommitGate::UnlockShared() {
  bool last;
  {
    std::lock_guard lock(mu_);
    --shared_holds;
    last = --readers_ == 0 && writers_waiting_ > 0;
  }
  if (last) writer_may_go_.notify_one();
}

bool CommitGate::LockExclusiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ++writers_waiting_;
  const bool got =
      writer_may_go_.wait_for(lock, timeout, [&] { return !writer_ && readers_ == 0; });
  --writers_waiting_;
  if (got) {
    writer_ = true;
    writer_thread_ = std::this_thread::get_id();
  } else {
    readers_may_go_.notify_all();  // the readers this wait held back
  }
  return got;
}

void CommitGate::UnlockExclusive() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
    writer_thread_ = {};
    ++exclusive_ends_;
  }
  readers_may_go_.notify_all();
  writer_may_go_.notify_one();
}

model::Result<GateHold> lockGate(CommitGate& gate, GateHold::Mode mode) {
  const std::chrono::milliseconds timeout(kBusyTimeoutMs);
  const bool got =
      mode == GateHold::kShared ? gate.LockSharedFor(timeout) : gate.LockExclusiveFor(timeout);
  if (!got) return model::Fail(model::ErrorKind::kUnavailable, "database is locked");
  return GateHold(&gate, mode);
}

}  // namespace korvane::db::detail
