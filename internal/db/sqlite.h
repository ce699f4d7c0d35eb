#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/model/error.h"
#include "internal/model/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::db {

namespace detail {
struct Connection;
class GroupWriter;
class CommitGate;
class Pool;
class WriteGate;
// Finalizes a statement that is not kept for reuse.
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const;
};
}  // namespace detail

// A parameter value: NULL, a 64-bit integer or a text bound with its exact bytes.
using Arg = std::variant<std::monostate, std::int64_t, std::string_view>;
// NULL when absent, else the text (an empty text stays an empty text).
[[nodiscard]] inline Arg TextOrNull(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

// A column value read from a row, by storage class; a column declared DATE, DATETIME or
// TIMESTAMP (any case, nothing more) turns text and integers into a time.
struct Blob {
  std::string bytes{};
  friend bool operator==(const Blob&, const Blob&) = default;
};
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob, model::Time>;

// This process's write lock while held; movable, given up when destroyed.
class WriteLock {
 public:
  WriteLock() = default;
  explicit WriteLock(detail::WriteGate* gate) : gate_(gate) {}
  WriteLock(WriteLock&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  WriteLock& operator=(WriteLock&& other) noexcept;
  ~WriteLock() { Release(); }

  [[nodiscard]] bool held() const { return gate_ != nullptr; }
  void Release();

 private:
  detail::WriteGate* gate_ = nullptr;
};

// A hold on this process's commit gate, shared (a statement reading) or exclusive (a commit);
// movable, given up when destroyed.
class GateHold {
 public:
  enum Mode { kShared, kExclusive };
  GateHold() = default;
  GateHold(detail::CommitGate* gate, Mode mode) : gate_(gate), mode_(mode) {}
  GateHold(GateHold&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)), mode_(other.mode_) {}
  GateHold& operator=(GateHold&& other) noexcept;
  ~GateHold() { Release(); }

  [[nodiscard]] bool held() const { return gate_ != nullptr; }
  void Release();

 private:
  detail::CommitGate* gate_ = nullptr;
  Mode mode_ = kShared;
};

// Exclusive use of one pooled connection; gives it back to its pool when destroyed.
class ConnectionLease {
 public:
  ConnectionLease(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn);
  ConnectionLease(ConnectionLease&&) noexcept;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();

  [[nodiscard]] sqlite3* handle() const;
  [[nodiscard]] detail::Connection& connection() const { return *conn_; }
  [[nodiscard]] detail::Pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
};

// One prepared statement on a leased connection. Destroying it resets the statement, keeps
// it for reuse on that connection, and gives the connection back. From its first Step until it
// is done (Step returned false or failed) or destroyed, a reading statement holds this
// process's commit gate shared, so it waits for a commit of this process to end instead of
// meeting its lock; a statement that changes the database, or that runs inside a transaction
// (where it may be the COMMIT), holds this process's write lock and then the gate exclusively
// until the write is over. Not thread-safe: one thread uses a statement at a time.
class Statement {
 public:
  Statement(ConnectionLease lease, std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt,
            std::string cache_key);
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Errors carry SQLite's message.
  model::Status BindNull(int index);
  model::Status BindInt64(int index, std::int64_t value);
  model::Status BindText(int index, std::string_view value);  // copied, bytes unchanged
  model::Status Bind(int index, const Arg& value);
  model::Status BindAll(std::span<const Arg> args);  // args[0] to parameter 1, and so on
  [[nodiscard]] int ParameterCount() const;

  // true: a row is ready; false: the statement has run to its end.
  [[nodiscard]] model::Result<bool> Step();

  [[nodiscard]] int ColumnCount() const;
  [[nodiscard]] std::string ColumnName(int index) const;
  // The value of column `index` (from 0) of the current row.
  [[nodiscard]] model::Result<Value> Column(int index) const;

  // Of the connection this statement runs on.
  [[nodiscard]] std::int64_t LastInsertRowId() const;
  [[nodiscard]] std::int64_t Changes() const;

 private:
  [[nodiscard]] model::Error lastError(int rc) const;

  ConnectionLease lease_;
  std::unique_ptr<sqlite3_stmt, detail::FinalizeStmt> stmt_;
  std::string cache_key_;  // empty: finalized rather than kept for reuse
  WriteLock write_lock_;
  GateHold gate_hold_;  // after write_lock_: given up first
};

// What a write statement did.
struct ExecResult {
  std::int64_t last_insert_id = 0;
  std::int64_t rows_affected = 0;
};

// The shared database handle: a pool of SQLite connections on one file, safe for use from
// many threads. Connections are opened on first use (read-write-create, serialized mode,
// busy_timeout 5000 ms, locking_mode NORMAL, synchronous NORMAL), so the file is created by
// the first statement that runs. Writes of this process are serialized, and its readers wait
// for its commits, so that they never fail each other with "database is locked"; another
// process's lock is waited for up to 5000 ms, then the statement fails with
// "database is locked".
class Database {
 public:
  // Touches no file.
  explicit Database(std::string path);
  ~Database();  // closes every connection
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Leases a connection (opening one when none is idle) and prepares `sql` on it, reusing a
  // statement kept from an earlier call on that connection. Errors: SQLite's message, with
  // ": <os error>" after open and I/O failures; "sql: database is closed" after Close.
  [[nodiscard]] model::Result<Statement> Prepare(std::string_view sql);

  // The write path: runs one statement with `args` bound, to its end, and reports the last
  // insert row id and changed-row count. Writes waiting at the same moment (up to 256, and
  // up to 4 MiB of SQL and values) share one transaction (each in its own savepoint, so a
  // failing one fails alone) and one commit; the result comes only once that commit has
  // succeeded, and a failed commit fails them all. A statement that controls transactions
  // (BEGIN, COMMIT, SAVEPOINT...) fails with "not authorized".
  [[nodiscard]] model::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args);

  // Calls of Exec accepted and not yet answered (waiting for their group or running in it).
  [[nodiscard]] std::size_t PendingWrites() const;

  // Runs a text of statements with no parameter values, one by one on one connection under
  // the write lock and the commit gate held exclusively (this process's reads wait until the
  // text is done): the text ends at its first NUL byte; comments and empty statements are
  // skipped; a statement with parameter markers fails with
  // "not enough args to execute query: want <n> got 0". Statements run before a failing one
  // stay applied.
  [[nodiscard]] model::Status ExecBatch(std::string_view text);

  // Refuses later calls with "sql: database is closed", closes every idle connection now and
  // every leased one when it is given back, and returns once the writes already waiting in
  // Exec have finished. Idempotent.
  void Close();

 private:
  std::string path_;
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::GroupWriter> writer_;  // uses pool_'s write gate
};

// Makes a handle for `path` (relative to the working directory unless absolute). Touches
// no file.
[[nodiscard]] model::Result<std::unique_ptr<Database>> Open(std::string path);

// Runs every ".sql" entry of "./migrations" in byte order of the names, logging
// "Running migration: <name>" before each. Errors: "failed to read migration directory: <cause>",
// "failed to run migration <name>: <cause>".
[[nodiscard]] model::Status Migrate(Database& db);
// Reads the file at `path` and runs it as one batch on one connection; the cause unchanged.
[[nodiscard]] model::Status runMigration(Database& db, const std::string& path);

}  // namespace korvane::db
