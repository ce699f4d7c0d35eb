#pragma once

// Pieces shared by the connection pool (sqlite.cc) and the group writer (group_writer.cc):
// one configured connection with its statement cache, the error text of a failed call, and
// this process's write gate.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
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

// Keeps this process's readers away from SQLite's exclusive lock, which a commit takes for its
// syncs: a reader meeting that lock would only retry now and then and, under a steady write
// load, could miss every gap between commits until its busy timeout ran out. Reading statements
// hold the gate shared; a commit (or rollback) holds it exclusively, so in this process it never
// meets a reader's lock and a reader never meets its lock. A waiting commit holds back new
// readers, so steady reads cannot starve it; readers that waited for one commit go before the
// next, so steady commits cannot starve them. A thread that already holds the gate (shared, or
// exclusively for a write of its own) never waits to hold it shared: the commit it would wait
// for is that thread's own, or is waiting for that very thread.
class CommitGate {
 public:
  bool LockSharedFor(std::chrono::milliseconds timeout);
  void UnlockShared();
  bool LockExclusiveFor(std::chrono::milliseconds timeout);
  void UnlockExclusive();

 private:
  std::mutex mu_;
  std::condition_variable readers_may_go_;
  std::condition_variable writer_may_go_;
  int readers_ = 0;                   // guarded by mu_
  int writers_waiting_ = 0;           // guarded by mu_
  bool writer_ = false;               // guarded by mu_
  std::thread::id writer_thread_;     // guarded by mu_
  unsigned long exclusive_ends_ = 0;  // guarded by mu_
};

// The gate, shared or exclusive; after the busy timeout, "database is locked" as SQLite says it.
[[nodiscard]] model::Result<GateHold> lockGate(CommitGate& gate, GateHold::Mode mode);

}  // namespace korvane::db::detail
