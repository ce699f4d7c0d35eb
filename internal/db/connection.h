#pragma once

// Pieces shared by the connection pool (sqlite.cc) and the group writer (group_writer.cc):
// one configured connection with its statement cache, the error text of a failed call, and
// this process's write gate.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"

namespace korvane::db::detail {

inline constexpr int kBusyTimeoutMs = 5000;

// SQLite's message for the connection; open and I/O failures (other than out of memory) also
// name the operating system's error, which is what tells a missing directory from a full disk.
[[nodiscard]] model::Error errorFor(sqlite3* handle, int rc);

// Binds `value` to parameter `index` (from 1); a text is copied with its exact bytes, an
// empty text as an empty text. SQLite's result code.
[[nodiscard]] int bindArg(sqlite3_stmt* stmt, int index, const Arg& value);

// One open connection and the statements kept for reuse on it, keyed by their SQL text.
struct Connection {
  explicit Connection(sqlite3* h) : handle(h) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The kept statement for `sql`, taken out of the cache; nullptr when there is none.
  sqlite3_stmt* TakeCached(const std::string& sql);
  // Keeps `stmt` (reset by the caller) for reuse, or finalizes it when the cache is full.
  void Keep(std::string sql, sqlite3_stmt* stmt);

  sqlite3* handle;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
};

// Opens `path` read-write-create in serialized mode, then sets busy_timeout 5000 ms,
// locking_mode NORMAL and synchronous NORMAL, in that order, and nothing else.
[[nodiscard]] model::Result<std::unique_ptr<Connection>> openConnection(const std::string& path);

// A lock whose wait is bounded. Built on a condition variable rather than std::timed_mutex so
// that thread sanitizers understand it.
class WriteGate {
 public:
  bool TryAcquireFor(std::chrono::milliseconds timeout);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // guarded by mu_
};

// This process's write lock. Waiting for it counts like waiting for a file lock: after the
// busy timeout the write fails as SQLite would, with "database is locked".
[[nodiscard]] model::Result<WriteLock> lockWrites(WriteGate& gate);

}  // namespace korvane::db::detail
