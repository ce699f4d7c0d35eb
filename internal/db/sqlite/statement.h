#pragma once

// The statement machinery behind Database::Prepare: column values, this process's write lock
// and commit-gate holds, connection leases and statements. Only this module and its tests
// include it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "internal/db/sqlite/database.h"
#include "internal/model/error.h"
#include "internal/model/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::db {

namespace detail {
struct Connection;
struct CachedStatement;
struct SharedRead;
class CommitGate;
class WriteGate;
// Finalizes a statement that is not kept for reuse.
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const;
};
}  // namespace detail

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

// Exclusive use of one pooled connection; gives it back to its pool when destroyed. A
// borrowed lease uses the connection of another lease (a shared read transaction's) and gives
// nothing back.
class ConnectionLease {
 public:
  ConnectionLease(std::shared_ptr<detail::Pool> pool, std::unique_ptr<detail::Connection> conn);
  ConnectionLease(std::shared_ptr<detail::Pool> pool, detail::Connection* borrowed);
  ConnectionLease(ConnectionLease&&) noexcept;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();

  [[nodiscard]] sqlite3* handle() const;
  [[nodiscard]] detail::Connection& connection() const { return conn_ ? *conn_ : *borrowed_; }
  [[nodiscard]] detail::Pool& pool() const { return *pool_; }

 private:
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::Connection> conn_;
  detail::Connection* borrowed_ = nullptr;
};

// One prepared statement on a leased connection. Destroying it resets the statement, keeps
// it for reuse on that connection, and gives the connection back. From its first Step until it
// is done (Step returned false or failed) or destroyed, a reading statement holds this
// process's commit gate shared, so it waits for a commit of this process to end instead of
// meeting its lock; a statement that changes the database, or that runs inside a transaction
// (where it may be the COMMIT), holds this process's write lock and then the gate exclusively
// until the write is over. A statement of a shared read transaction (`shared`) runs under that
// transaction's hold of the gate and only reads. Not thread-safe: one thread uses a statement
// at a time.
class Statement {
 public:
  // `entry`: kept in the connection's cache (given back when destroyed), or owned by the
  // statement alone and finalized when destroyed.
  Statement(ConnectionLease lease, detail::CachedStatement* entry,
            std::unique_ptr<detail::CachedStatement> owned, detail::SharedRead* shared = nullptr);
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
  // After a failed Step before any row: the statement could not be (re-)prepared against the
  // schema as it is now (SQLite re-prepares a statement on its first step when the schema has
  // changed, even from another process), so the failure is one of preparing the query, not of
  // running it; the error is then the one a fresh Prepare would give.
  [[nodiscard]] bool NotPrepared() const { return not_prepared_; }

  [[nodiscard]] int ColumnCount() const;
  [[nodiscard]] std::string ColumnName(int index) const;
  // The value of column `index` (from 0) of the current row.
  [[nodiscard]] model::Result<Value> Column(int index) const;

  // Of the connection this statement runs on.
  [[nodiscard]] std::int64_t LastInsertRowId() const;
  [[nodiscard]] std::int64_t Changes() const;

 private:
  [[nodiscard]] model::Error lastError(int rc) const;
  [[nodiscard]] std::optional<model::Error> prepareAfresh() const;

  [[nodiscard]] bool timeColumn(int index) const;

  ConnectionLease lease_;
  detail::CachedStatement* entry_;                  // the statement and its column types
  std::unique_ptr<detail::CachedStatement> owned_;  // set: not kept, finalized at the end
  sqlite3_stmt* stmt_;                              // entry_->stmt; null once moved from
  detail::SharedRead* shared_ = nullptr;
  mutable bool types_resolved_ = false;
  bool row_seen_ = false;
  bool not_prepared_ = false;
  WriteLock write_lock_;
  GateHold gate_hold_;  // after write_lock_: given up first
};

}  // namespace korvane::db
