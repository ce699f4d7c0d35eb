#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/db/group_queue.h"
#include "internal/db/sqlite/connection.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/model/error.h"

namespace korvane::db::detail {

// The write path of a Database: one thread with a connection of its own takes every write
// statement waiting at that moment (at most kMaxGroup, never waiting for more) and runs them
// in one transaction, each inside its own savepoint, so that one commit and its disk sync
// serve the whole group. A failing statement is rolled back alone and fails only its own
// caller; every caller hears its result only after the commit holding its row has succeeded,
// and all of a group hear the error when that commit fails. The write lock is held for the
// whole group, the commit gate only for its commit or rollback. So that SQLite never takes the
// file's exclusive lock before the commit, the writer's connection keeps every changed page in
// memory until then (cache_spill off), and a group closes early once the texts and values it
// carries reach kMaxGroupBytes, which bounds that memory.
class GroupWriter {
  // Lives on the caller's stack while the caller waits, so the views stay valid.
  struct Request {
    std::string_view sql;
    std::span<const Arg> args;
    // Runs after `sql` in its savepoint when not empty; a failure undoes both (ExecThen).
    std::string_view then_sql{};
    std::span<const Arg> then_args{};
    std::size_t bytes = 0;  // of the SQL text and the bound values, counted for kMaxGroupBytes
    model::Result<ExecResult> result = ExecResult{};  // written by the writer thread
    bool rolled_back_all = false;  // its own constraint ended the transaction (writer thread)
  };

 public:
  static constexpr std::size_t kMaxGroup = GroupQueue<Request>::kMaxGroup;
  // A group takes no further statement that would carry it past this many bytes of SQL and
  // bound values; a single larger statement runs in a group of its own.
  static constexpr std::size_t kMaxGroupBytes = GroupQueue<Request>::kMaxGroupBytes;

  // Starts the thread; the connection is opened by the first group, so no file is touched yet.
  GroupWriter(std::string path, WriteGate& gate, CommitGate& commit_gate);
  ~GroupWriter();  // Close
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Runs `sql` with `args` bound to its end and waits for the commit of its group. `sql` may
  // not control transactions ("not authorized"). After Close: "sql: database is closed".
  [[nodiscard]] model::Result<ExecResult> Exec(std::string_view sql, std::span<const Arg> args);
  // The same, then `then_sql` with `then_args` inside the same savepoint: both are written or
  // neither. The result is that of `sql`; a failure of either is the caller's error.
  [[nodiscard]] model::Result<ExecResult> ExecThen(std::string_view sql, std::span<const Arg> args,
                                                   std::string_view then_sql,
                                                   std::span<const Arg> then_args);

  // Calls of Exec accepted and not yet answered.
  [[nodiscard]] std::size_t Pending();

  // Runs the statements already waiting, then ends the thread and closes the connection.
  // Later calls fail. Idempotent.
  void Close();

 private:
  enum Control { kBegin, kSavepoint, kRollbackTo, kRelease, kCommit, kRollback, kControlCount };

  void runGroup(std::span<Request* const> group);
  // On the writer thread once it ends: closes its statements and connection.
  void closeOwnConnection();
  // Opens the writer's own connection on first use, set up like every other one except that
  // its page cache never spills to the file before the commit.
  [[nodiscard]] model::Status openOwnConnection();
  // Runs one statement inside its own savepoint, its outcome into the request. An error means
  // that the transaction itself is lost or no longer trustworthy.
  [[nodiscard]] model::Status runOne(Request& request);
  // Commits the transaction when `outcome` is good, else (or when the commit fails) rolls it
  // back; both with the commit gate held. The outcome of the commit.
  [[nodiscard]] model::Status finish(model::Status outcome);
  [[nodiscard]] model::Status runInSavepoint(sqlite3_stmt* stmt, Request& request);
  // Runs the request's then_sql inside its savepoint; SQLite's result code.
  [[nodiscard]] int runThen(Request& request);
  // A caller's statement, from the connection's cache where it can be kept, else in `spare`
  // (finalized by giveBack).
  [[nodiscard]] model::Result<CachedStatement*> prepareCallerSql(std::string_view sql,
                                                                 CachedStatement& spare);
  void giveBack(CachedStatement* entry);
  [[nodiscard]] model::Status control(Control which);
  static int authorize(void* self, int action, const char*, const char*, const char*, const char*);

  const std::string path_;
  WriteGate& gate_;
  CommitGate& commit_gate_;

  // Used by the writer thread only.
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<sqlite3_stmt, FinalizeStmt> control_[kControlCount];  // before conn_ closes
  bool preparing_caller_sql_ = false;
  CachedStatement uncached_;       // a request's statement used once and finalized
  CachedStatement uncached_then_;  // the same for its then_sql

  GroupQueue<Request> queue_;  // last: its thread starts once everything above exists
};

}  // namespace korvane::db::detail
