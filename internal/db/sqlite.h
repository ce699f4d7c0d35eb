#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/model/error.h"

namespace korvane::db {

namespace detail {
class GroupWriter;
class Pool;
}  // namespace detail

class PgDatabase;  // internal/db/pg.h

// One prepared statement; declared in internal/db/statement.h, which only this module and its
// tests include.
class Statement;

// A parameter value: NULL, a 64-bit integer or a text bound with its exact bytes.
using Arg = std::variant<std::monostate, std::int64_t, std::string_view>;
// NULL when absent, else the text (an empty text stays an empty text).
[[nodiscard]] inline Arg TextOrNull(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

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
  // A handle on PostgreSQL instead (see OpenPostgres): the stores use `postgres()`, and
  // Prepare, Exec and ExecBatch fail with "sql: not available with PostgreSQL".
  explicit Database(std::unique_ptr<PgDatabase> postgres);
  ~Database();  // closes every connection
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // The PostgreSQL handle; nullptr on SQLite.
  [[nodiscard]] PgDatabase* postgres() const { return pg_.get(); }

  // Leases a connection (opening one when none is idle) and prepares `sql` on it, reusing a
  // statement kept from an earlier call on that connection. Errors: SQLite's message, with
  // ": <os error>" after open and I/O failures; "sql: database is closed" after Close.
  // For this module's own use (Statement is not part of its public face).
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
  [[nodiscard]] model::Result<Statement> prepareStatement(std::string_view sql);

  std::string path_;
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<detail::GroupWriter> writer_;  // uses pool_'s write gate
  std::unique_ptr<PgDatabase> pg_;
};

// Makes a handle for `path` (relative to the working directory unless absolute). Touches
// no file: a path that cannot be opened fails the first statement, not this call.
[[nodiscard]] std::unique_ptr<Database> Open(std::string path);

// Makes a handle on the PostgreSQL server `conninfo` names (a libpq connection string or
// URI), with at most `pool_size` connections. Connects to nothing yet: the first statement
// does, and fails with the server's message when it cannot.
[[nodiscard]] std::unique_ptr<Database> OpenPostgres(std::string conninfo, std::size_t pool_size);

// On PostgreSQL: MigratePostgres on the folder "postgres" inside `dir`.
// Runs every ".sql" entry of `dir` in byte order of the names, each file as one batch on one
// connection, logging "Running migration: <name>" before each. Errors:
// "failed to read migration directory: <cause>", "failed to run migration <name>: <cause>".
[[nodiscard]] model::Status Migrate(Database& db, const std::string& dir = "./migrations");

}  // namespace korvane::db
