#pragma once

// Pieces shared by the connection pool (sqlite.cc) and the group writer (group_writer.cc):
// one configured connection with its statement cache, the error text of a failed call, and
// this process's write gate.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A statement kept for reuse on its connection, with what is known of its result columns.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  // Per result column: whether its declared type makes text and integers times. Filled on
  // first use and again after SQLite re-prepared the statement (a schema change).
  std::vector<bool> time_columns{};
  int prepared_as = -1;  // the statement's re-prepare count when time_columns was filled
};

// Whether `decl`, a column's declared type, is DATE, DATETIME or TIMESTAMP (any case, nothing
// more).
[[nodiscard]] bool IsTimeDeclType(const char* decl);

// Fills `entry.time_columns` unless it is current for the statement's latest preparation.
void ResolveColumnTypes(CachedStatement& entry);

// Turns SQLite's memory statistics off for the process, before SQLite starts: they cost a
// global mutex on every allocation and nothing here reads them. Once; nothing when SQLite has
// already started.
void ConfigureSqliteOnce();

// One open connection and the statements kept for reuse on it, found by their SQL text
// without allocating.
struct Connection {
  explicit Connection(sqlite3* h) : handle(h) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The kept statement for `sql`, marked in use until Release; null when there is none or
  // it is in use already.
  CachedStatement* TakeCached(std::string_view sql);
  // Keeps `stmt`, just prepared from `sql`, for reuse and marks it in use; null (the caller
  // finalizes it) when the cache is full or holds that text already.
  CachedStatement* Adopt(std::string_view sql, sqlite3_stmt* stmt);
  // Gives back a statement of TakeCached or Adopt (reset by the caller).
  static void Release(CachedStatement* entry) { entry->in_use = false; }
  // Takes `entry` out of the cache; the caller now owns it and its statement.
  [[nodiscard]] std::unique_ptr<CachedStatement> Forget(CachedStatement* entry);

  sqlite3* handle;
  std::vector<std::unique_ptr<CachedStatement>> cache;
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
