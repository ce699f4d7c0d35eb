#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "internal/db/fence.h"
#include "internal/db/postgres/pg.h"
#include "internal/db/postgres/write_queue.h"
#include "internal/model/error.h"

namespace korvane::db {

// The write path of a PgDatabase: a runner takes every write waiting at that moment (at
// most kMaxGroup, never waiting for more) and runs them on one pooled connection in one
// transaction and one round trip, so that one commit serves the whole group. Up to
// kInFlight groups are in flight, each on its own connection: the next group's statements
// run while the one before it commits (never two groups' statements at once). Each caller
// hears its result once its group's commit succeeded. When the group fails on a working connection
// (one statement's error rolls back the whole transaction), each statement runs again alone,
// so each caller hears its own outcome and one failing statement fails only its caller. When
// the connection was lost under the group, whether its commit happened is unknown, so none is
// run again (a retry could write a row twice): each caller hears the connection's error.
class PgGroupWriter {
  struct Request {
    PgStatement statement;
    // A fenced write's check (SELECT korvane_fence(...)), run just before it in the same
    // transaction; empty for a plain write.
    std::optional<PgStatement> guard{};
    // Runs right after `statement` in the same transaction; both are written or neither.
    std::optional<PgStatement> then{};
    std::size_t bytes = 0;  // of the SQL text and the values, counted for kMaxGroupBytes
    std::optional<model::Result<PgResult>> outcome{};  // set by the writer thread
  };

 public:
  static constexpr std::size_t kMaxGroup = detail::PgWriteQueue<Request>::kMaxGroup;
  // A group takes no further statement that would carry it past this many bytes of SQL and
  // values; a single larger statement runs in a group of its own.
  static constexpr std::size_t kMaxGroupBytes = detail::PgWriteQueue<Request>::kMaxGroupBytes;
  static constexpr std::size_t kInFlight = 2;

  // Starts the runners; connects to nothing yet.
  explicit PgGroupWriter(PgPool& pool, std::size_t in_flight = kInFlight);
  ~PgGroupWriter();  // Close
  PgGroupWriter(const PgGroupWriter&) = delete;
  PgGroupWriter& operator=(const PgGroupWriter&) = delete;

  // Runs `sql` with `args` and waits for the commit of its group. After Close:
  // "sql: database is closed".
  [[nodiscard]] model::Result<PgResult> Write(std::string_view sql, std::span<const Arg> args);
  // The same, with `then_sql` right after it in the same transaction: both are written or
  // neither. The result is `sql`'s; a failure of either is the caller's error.
  [[nodiscard]] model::Result<PgResult> WriteThen(std::string_view sql, std::span<const Arg> args,
                                                  std::string_view then_sql,
                                                  std::span<const Arg> then_args);
  // Either of them, holding only while `fence`'s claim does (see fence.h): the fence's check
  // runs just before `sql` in the same transaction; a refused write fails with kCancelled
  // and the fence is lost.
  [[nodiscard]] model::Result<PgResult> WriteFenced(const Fence& fence, std::string_view sql,
                                                    std::span<const Arg> args,
                                                    std::string_view then_sql = {},
                                                    std::span<const Arg> then_args = {});

  // Calls of Write accepted and not yet answered (waiting for their group or running in it).
  [[nodiscard]] std::size_t Pending();

  // Runs the statements already waiting, then ends the thread. Later calls fail. Idempotent.
  void Close();

 private:
  [[nodiscard]] model::Result<PgResult> submit(Request& request);
  void runGroup(std::span<Request* const> group, const std::function<void()>& executed);
  // Runs each statement of `group` alone, on `lease` while it stays healthy, else on a new one.
  void runAlone(std::span<Request* const> group, std::optional<PgLease>& lease);
  // One request on `conn` in a transaction of its own: its guard, its statement, its
  // follow-up; `executed` as for PgConnection::ExecTransaction.
  static model::Result<PgResult> runOne(PgConnection& conn, const Request& request,
                                        const std::function<void()>& executed);

  PgPool& pool_;
  detail::PgWriteQueue<Request> queue_;  // last: its threads start once everything above exists
};

}  // namespace korvane::db
