/*
 * Batches concurrent SQL writes into shared PostgreSQL transactions and hands each blocked caller
 * its own result. A caller builds a Request on its stack and submit queues it; the queue passes
 * groups of request pointers to runGroup, which fills in each outcome. If a group's transaction
 * fails but its connection still works, runAlone repeats the requests one by one. PgDatabase sits
 * on top: it picks the plain or fenced path from the calling thread's current fence, and reports
 * store errors only for plain writes.
 */
#include "internal/db/postgres/group_writer.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/observer.h"

namespace korvane::db {

using model::Error;
using model::Result;

namespace {
constexpr std::string_view kClosed = "sql: database is closed";
constexpr std::string_view kFenceSql = "SELECT korvane_fence($1, $2, $3)";

// Approximate size, used for the queue's byte limit: "SELECT $1, $2" with the values "abc" and
// null counts 13 + 3 + 0 = 16.
std::size_t statementBytes(const PgStatement& statement) {
  std::size_t bytes = statement.sql.size();
  for (const std::optional<std::string>& arg : statement.args) bytes += arg ? arg->size() : 0;
  return bytes;
}

PgStatement statementOf(std::string_view sql, std::span<const Arg> args) {
  return PgStatement{.sql = std::string(sql), .args = OwnedArgs(args)};
}
}  // namespace

// The queue's callback captures this and uses pool_, which is held by reference, so the pool must
// outlive the writer.
PgGroupWriter::PgGroupWriter(PgPool& pool, std::size_t in_flight)
    : pool_(pool),
      queue_([this](std::span<Request* const> group,
                    const std::function<void()>& executed) { runGroup(group, executed); },
             in_flight) {}

PgGroupWriter::~PgGroupWriter() { Close(); }

Result<PgResult> PgGroupWriter::Write(std::string_view sql, std::span<const Arg> args) {
  Request request{.statement = statementOf(sql, args)};
  return submit(request);
}

Result<PgResult> PgGroupWriter::WriteThen(std::string_view sql, std::span<const Arg> args,
                                          std::string_view then_sql,
                                          std::span<const Arg> then_args) {
  Request request{.statement = statementOf(sql, args), .then = statementOf(then_sql, then_args)};
  return submit(request);
}

Result<PgResult> PgGroupWriter::WriteFenced(const Fence& fence, std::string_view sql,
                                            std::span<const Arg> args, std::string_view then_sql,
                                            std::span<const Arg> then_args) {
  // The order must match $1, $2, $3 in kFenceSql: record id, instance, generation.
  const Arg guard_args[] = {fence.repo_id, std::string_view(fence.instance), fence.generation};
  Request request{.statement = statementOf(sql, args), .guard = statementOf(kFenceSql, guard_args)};
  // An empty then_sql means there is no follow-up.
  if (!then_sql.empty()) request.then = statementOf(then_sql, then_args);
  Result<PgResult> outcome = submit(request);
  // korvane_fence's refusal (SQLSTATE KV001) is the one kCancelled a statement gives.
  if (!outcome && outcome.error().Is(model::ErrorKind::kCancelled)) {
    // Marks the caller's fence lost, so PgDatabase refuses later writes under it without sending a
    // statement.
    fence.Lose();
    return std::unexpected(Error{FenceLostMessage(fence), model::ErrorKind::kCancelled});
  }
  return outcome;
}

// The queue keeps a pointer to the caller's local request, so Submit must not return before the
// writer is done with it. A false return means the queue is closed.
Result<PgResult> PgGroupWriter::submit(Request& request) {
  request.bytes = statementBytes(request.statement);
  if (request.guard) request.bytes += statementBytes(*request.guard);
  if (request.then) request.bytes += statementBytes(*request.then);
  if (!queue_.Submit(request)) return std::unexpected(Error{std::string(kClosed)});
  if (!request.outcome) return std::unexpected(Error{"sql: no result for the statement"});
  return std::move(*request.outcome);
}

Result<PgResult> PgGroupWriter::runOne(PgConnection& conn, const Request& request,
                                       const std::function<void()>& executed) {
  // A lone statement too runs between BEGIN and COMMIT (in the same round trip), so that the
  // next group may begin while it commits.
  std::vector<PgStatement> statements;
  if (request.guard) statements.push_back(*request.guard);
  // Index of the request's own result: 1 when a guard precedes it, otherwise 0. A follow-up's
  // result is dropped, though its failure fails the whole transaction.
  const std::size_t own = statements.size();
  statements.push_back(request.statement);
  if (request.then) statements.push_back(*request.then);
  Result<std::vector<PgResult>> results = conn.ExecTransaction(statements, executed);
  if (!results) return std::unexpected(results.error());
  // The results are indexed by position, so a short list must become an error before the access
  // below.
  if (results->size() <= own) return std::unexpected(Error{"sql: no result for the statement"});
  return std::move((*results)[own]);
}

std::size_t PgGroupWriter::Pending() { return queue_.Pending(); }

void PgGroupWriter::Close() { queue_.Close(); }

void PgGroupWriter::runGroup(std::span<Request* const> group,
                             const std::function<void()>& executed) {
  // Calls make once per request, so each outcome is built separately instead of one result being
  // moved from repeatedly.
  auto answerAll = [&](auto&& make) {
    for (Request* r : group) r->outcome = make();
  };

  Result<PgLease> acquired = pool_.Acquire();
  if (!acquired) {
    answerAll([&]() -> Result<PgResult> { return std::unexpected(acquired.error()); });
    return;
  }
  // Optional so that runAlone can drop a broken connection and put another in its place.
  std::optional<PgLease> lease;
  lease.emplace(std::move(*acquired));

  // A lone request needs no second run: an error here can only be its own.
  if (group.size() == 1) {
    group[0]->outcome = runOne(**lease, *group[0], executed);
    return;
  }

  // A fenced write's guard comes just before its statement and a follow-up just after it;
  // at[i] is where request i's own statement and result are.
  std::vector<PgStatement> statements;
  // For a fenced write, a write with a follow-up and a plain write, the list is guard, A, B, B's
  // follow-up, C, and at is 1, 2, 4.
  std::vector<std::size_t> at;
  statements.reserve(group.size() * 2);
  at.reserve(group.size());
  for (Request* r : group) {
    // The guard is copied, not moved, so the request still has it if runAlone must check the fence
    // again.
    if (r->guard) statements.push_back(*r->guard);
    at.push_back(statements.size());
    statements.push_back(std::move(r->statement));
    if (r->then) statements.push_back(std::move(*r->then));
  }
  Result<std::vector<PgResult>> results = (*lease)->ExecTransaction(statements, executed);
  // Moves the texts and values back into their requests, since runAlone may need them. A
  // moved-from optional still counts as set, so the test of then still tells which requests had a
  // follow-up, found at at[i] + 1.
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i]->statement = std::move(statements[at[i]]);
    if (group[i]->then) group[i]->then = std::move(statements[at[i] + 1]);
  }

  if (results) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (at[i] < results->size()) {
        group[i]->outcome = std::move((*results)[at[i]]);
      } else {
        group[i]->outcome = std::unexpected(Error{"sql: no result for the statement"});
      }
    }
    return;
  }
  // Must be tested before any rerun: only a healthy connection shows that the failed transaction
  // left nothing behind.
  if (!(*lease)->Healthy()) {
    answerAll([&]() -> Result<PgResult> { return std::unexpected(results.error()); });
    return;
  }
  // The transaction was rolled back on a working connection: nothing of it was written.
  runAlone(group, lease);
}

void PgGroupWriter::runAlone(std::span<Request* const> group, std::optional<PgLease>& lease) {
  // Goes in group order. A fenced request repeats its guard here, so a refusal reaches that caller
  // alone while the others are written.
  for (Request* r : group) {
    Result<PgResult> outcome = std::unexpected(Error{std::string(kClosed)});
    // The broken lease is given up before another is acquired, so this runner never holds two at
    // once.
    if (lease && !(*lease)->Healthy()) lease.reset();
    if (!lease) {
      // If this fails, only the current request gets the error; the lease stays empty and the next
      // request tries to acquire again.
      Result<PgLease> acquired = pool_.Acquire();
      if (acquired)
        lease.emplace(std::move(*acquired));
      else
        outcome = std::unexpected(acquired.error());
    }
    if (lease) outcome = runOne(**lease, *r, {});
    r->outcome = std::move(outcome);
  }
}

// ---- PgDatabase

PgDatabase::PgDatabase(std::string conninfo, std::size_t pool_size)
    : pool_(std::move(conninfo), pool_size), writer_(std::make_unique<PgGroupWriter>(pool_)) {}

// The writer's destructor will call its Close a second time, which is allowed.
PgDatabase::~PgDatabase() { Close(); }

Result<PgResult> PgDatabase::Write(std::string_view sql, std::span<const Arg> args) {
  // A job's thread writes under its claim's fence; a refused write is no store failure.
  if (const std::shared_ptr<const Fence>& fence = CurrentFence()) {
    // A fence already known to be lost is refused here, without queueing anything.
    if (fence->lost) {
      return std::unexpected(Error{FenceLostMessage(*fence), model::ErrorKind::kCancelled});
    }
    return writer_->WriteFenced(*fence, sql, args);
  }
  Result<PgResult> result = writer_->Write(sql, args);
  if (!result) ReportStoreError(StoreOperation::kWrite);
  return result;
}

Result<PgResult> PgDatabase::WriteThen(std::string_view sql, std::span<const Arg> args,
                                       std::string_view then_sql, std::span<const Arg> then_args) {
  // Fenced as Write is, the follow-up inside the same transaction.
  if (const std::shared_ptr<const Fence>& fence = CurrentFence()) {
    if (fence->lost) {
      return std::unexpected(Error{FenceLostMessage(*fence), model::ErrorKind::kCancelled});
    }
    return writer_->WriteFenced(*fence, sql, args, then_sql, then_args);
  }
  Result<PgResult> result = writer_->WriteThen(sql, args, then_sql, then_args);
  if (!result) ReportStoreError(StoreOperation::kWrite);
  return result;
}

void PgDatabase::Close() {
  // The writer closes first because its remaining groups still lease connections from pool_.
  writer_->Close();  // the writes already accepted still run
  pool_.Close();
}

}  // namespace korvane::db
