#pragma once

// PostgreSQL through libpq: a result, a connection, a bounded pool that reconnects after the
// server went away, and the handle that the stores use when DATABASE_URL is set.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/db/records.h"
#include "internal/model/error.h"

struct pg_conn;
struct pg_result;

namespace korvane::db {

// One statement's result; movable, cleared when destroyed. Values are read in text form.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result) : result_(result) {}
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  ~PgResult();

  [[nodiscard]] int Rows() const;
  [[nodiscard]] int Columns() const;
  [[nodiscard]] bool IsNull(int row, int column) const;
  // The value's bytes; empty for NULL.
  [[nodiscard]] std::string_view Text(int row, int column) const;
  // Empty for NULL.
  [[nodiscard]] std::optional<std::string> OptionalText(int row, int column) const;
  // The value as a decimal integer; an error naming the column when it is not one (or NULL).
  [[nodiscard]] model::Result<std::int64_t> Int64(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE changed.
  [[nodiscard]] std::int64_t Affected() const;

 private:
  pg_result* result_ = nullptr;
};

// A statement with its parameter values, owned, for the batched write path.
struct PgStatement {
  std::string sql{};
  std::vector<std::optional<std::string>> args{};  // NULL when empty
};

// Owned parameter values of `args` (integers in decimal).
[[nodiscard]] std::vector<std::optional<std::string>> OwnedArgs(std::span<const Arg> args);

// One connection. Not thread-safe: one thread uses it at a time. A statement (SELECT, INSERT,
// UPDATE, DELETE, WITH, VALUES) is prepared on the connection the first time it runs and run by
// its name afterwards, so the server parses and plans it once per connection; a new connection
// (after a reconnect) prepares it again. The values stay bound parameters either way.
class PgConnection {
 public:
  // Connects with `conninfo` (a libpq connection string or URI). Unless it sets them, the
  // connection gives up on a peer that stops answering within seconds: connect_timeout=10,
  // keepalives after 5 s idle (every 2 s, 3 probes), tcp_user_timeout=5000.
  // Error: PostgreSQL's message.
  [[nodiscard]] static model::Result<std::unique_ptr<PgConnection>> Connect(
      const std::string& conninfo);
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection();

  // Runs one statement with `$1`, `$2`... bound to `args` in text form. A statement that
  // fails gives PostgreSQL's primary message, e.g. `relation "x" does not exist`; a lost
  // connection libpq's message, trimmed.
  [[nodiscard]] model::Result<PgResult> Exec(std::string_view sql, std::span<const Arg> args = {});
  [[nodiscard]] model::Result<PgResult> Exec(const PgStatement& statement);
  // Runs a text of statements without parameters (a migration file), in one round trip.
  [[nodiscard]] model::Status ExecScript(const std::string& text);
  // Runs `statements` in one transaction and one round trip (libpq's pipeline mode): BEGIN,
  // each statement, COMMIT. One result per statement when all of them and the commit
  // succeeded; otherwise the transaction is rolled back and the error is the first failure's.
  // `executed`, when given, is called once the statements' results are in and only the
  // commit's is awaited (also when one of them failed).
  [[nodiscard]] model::Result<std::vector<PgResult>> ExecTransaction(
      std::span<const PgStatement> statements, const std::function<void()>& executed = {});
  // False once the connection is lost (or is left inside a transaction). Also reads what the server
  // sent while the connection was idle, so a connection the server closed (a restart) is seen as
  // lost before use.
  [[nodiscard]] bool Healthy();
  // The value in effect of a connection setting (e.g. "keepalives_idle"); none when unset.
  [[nodiscard]] std::optional<std::string> Setting(std::string_view keyword) const;
  // "<database> on <host>:<port>" as connected (host is the socket's directory over a Unix
  // socket); never the user or the password.
  [[nodiscard]] std::string Target() const;
  // The socket, for waiting on notifications; -1 when lost.
  [[nodiscard]] int Socket() const;
  // Notifications received so far, (channel, payload) in arrival order; reads the socket
  // without waiting. An error when the connection is lost.
  [[nodiscard]] model::Result<std::vector<std::pair<std::string, std::string>>> Notifications();
  // Statements prepared on this connection so far.
  [[nodiscard]] std::size_t Prepared() const { return prepared_.size(); }
  // Whether the connection may be leased again without a look at its socket: not lost, not
  // inside a transaction, no fatal error reported.
  [[nodiscard]] bool Reusable() const;

  // At most this many statements are prepared per connection; others run unprepared.
  static constexpr std::size_t kMaxPrepared = 512;

 private:
  // Hashes by the statement's text, also when looked up by a view of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  [[nodiscard]] model::Error lastError() const;
  [[nodiscard]] model::Result<PgResult> check(pg_result* result);
  // The name `sql` is prepared under on this connection, preparing it now if it is not yet;
  // null for a statement that runs unprepared: another kind, the cache is full, or `params`
  // values are not the number it takes (the server's refusal then reads as for any statement).
  [[nodiscard]] model::Result<const std::string*> prepared(std::string_view sql,
                                                           std::size_t params);
  // One statement, prepared or not, with its values in text form.
  [[nodiscard]] model::Result<PgResult> run(std::string_view sql,
                                            std::span<const std::optional<std::string>> args);
  [[nodiscard]] model::Result<std::vector<PgResult>> runTransaction(
      std::span<const PgStatement> statements, const std::function<void()>& executed);
  // The last failure said a prepared statement is gone or its plan outdated (a table changed
  // under it): forgets every prepared statement so that they are prepared afresh.
  [[nodiscard]] bool forgetStalePlans();

  pg_conn* conn_ = nullptr;
  bool closing_ = false;  // the server reported a fatal error: it ends the session
  struct Named {
    std::string name;
    std::size_t params = 0;  // as the server counts them
  };
  std::unordered_map<std::string, Named, TextHash, std::equal_to<>> prepared_;
  std::size_t next_name_ = 0;  // names are "korvane_<n>", never reused on a connection
  std::string last_state_;     // the SQLSTATE of the last statement that failed
};

class PgPool;

// Exclusive use of one pooled connection; given back when destroyed (dropped when lost).
class PgLease {
 public:
  PgLease(PgPool* pool, std::unique_ptr<PgConnection> conn);
  PgLease(PgLease&& other) noexcept;
  PgLease& operator=(PgLease&&) = delete;
  ~PgLease();
  PgConnection* operator->() const { return conn_.get(); }
  PgConnection& operator*() const { return *conn_; }

 private:
  PgPool* pool_;
  std::unique_ptr<PgConnection> conn_;
};

// At most `max_size` connections to one server, opened on demand. A connection found lost
// when it is leased is replaced by a new one, so a restarted server is used again as soon as
// it accepts connections. Thread-safe.
class PgPool {
 public:
  PgPool(std::string conninfo, std::size_t max_size);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // A connection, waiting up to `wait` for one to be given back when all are leased.
  // Errors: the connect error; "connection pool exhausted" after the wait;
  // "sql: database is closed" after Close.
  [[nodiscard]] model::Result<PgLease> Acquire(
      std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // One statement on a leased connection.
  [[nodiscard]] model::Result<PgResult> Exec(std::string_view sql, std::span<const Arg> args = {});
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }
  [[nodiscard]] std::size_t MaxSize() const { return max_size_; }
  // Connections open now, leased or idle.
  [[nodiscard]] std::size_t Open() const;
  // Closes the idle connections and refuses later leases; leased ones close when given back.
  void Close();

 private:
  friend class PgLease;
  void giveBack(std::unique_ptr<PgConnection> conn);

  const std::string conninfo_;
  const std::size_t max_size_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PgConnection>> idle_;  // guarded by mu_
  std::size_t open_ = 0;                             // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

class PgGroupWriter;

// The PostgreSQL side of a Database: the pool and the batched write path.
class PgDatabase {
 public:
  PgDatabase(std::string conninfo, std::size_t pool_size);
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  [[nodiscard]] PgPool& pool() { return pool_; }
  // The write path: one statement, batched with the writes waiting at the same moment into
  // one transaction and one round trip; the result comes once that transaction committed.
  // When a batch fails, its statements run again one by one so that each hears its own
  // outcome.
  [[nodiscard]] model::Result<PgResult> Write(std::string_view sql, std::span<const Arg> args);
  // Write of `sql` with `then_sql` right after it in the same transaction: both are written or
  // neither (a status write and the notification outbox rows it causes).
  [[nodiscard]] model::Result<PgResult> WriteThen(std::string_view sql, std::span<const Arg> args,
                                                  std::string_view then_sql,
                                                  std::span<const Arg> then_args);
  // Refuses later calls; waits for the writes already accepted.
  void Close();

 private:
  PgPool pool_;
  std::unique_ptr<PgGroupWriter> writer_;
};

// Whether `database_url` is a connection string the PostgreSQL backend takes: a URI with the
// scheme postgres:// or postgresql://, or a libpq key=value string ("host=db dbname=korvane":
// every keyword one libpq knows). Anything else fails with a line naming DATABASE_URL that shows
// at most the URL's scheme, never the value, which may hold a password.
[[nodiscard]] model::Status CheckDatabaseURL(std::string_view database_url);
// What the start-up log names of the database at `database_url`: PgConnection::Target of a
// connection made for it. Error: PostgreSQL's message.
[[nodiscard]] model::Result<std::string> DescribePostgres(const std::string& database_url);

// Runs every ".sql" file of `dir` in byte order of the names, each as one script, logging
// "Running migration: <name>" before each, all under a session advisory lock, so instances
// starting together run them one after another. Errors as Migrate's.
[[nodiscard]] model::Status MigratePostgres(PgDatabase& db, const std::string& dir);

// MigratePostgres on the folder kPostgresMigrationsSubdir inside `dir`.
[[nodiscard]] model::Status MigratePostgresBelow(PgDatabase& db, const std::string& dir);

// The PostgreSQL migrations folder inside MIGRATIONS_DIR.
inline constexpr std::string_view kPostgresMigrationsSubdir = "postgres";

}  // namespace korvane::db
