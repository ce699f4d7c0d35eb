#include "internal/db/sqlite/group_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "internal/db/observer.h"

namespace korvane::db::detail {

using model::Error;
using model::Result;
using model::Status;

namespace {

constexpr const char* kControlSql[] = {"BEGIN IMMEDIATE",
                                       "SAVEPOINT korvane_write",
                                       "ROLLBACK TO korvane_write",
                                       "RELEASE korvane_write",
                                       "COMMIT",
                                       "ROLLBACK"};

// What a request adds to its group's transaction, roughly: its SQL text, its texts, and a
// few bytes for each other value.
std::size_t requestBytes(std::string_view sql, std::span<const Arg> args) {
  std::size_t bytes = sql.size();
  for (const Arg& arg : args) {
    const auto* text = std::get_if<std::string_view>(&arg);
    bytes += text ? text->size() : sizeof(std::int64_t);
  }
  return bytes;
}

}  // namespace

GroupWriter::GroupWriter(std::string path, WriteGate& gate, CommitGate& commit_gate)
    : path_(std::move(path)),
      gate_(gate),
      commit_gate_(commit_gate),
      queue_(
          [this](std::span<Request* const> group) {
            const GroupStamp started = GroupBegins();
            runGroup(group);
            ReportGroupCommitted(group.size(), started);
          },
          [this] { closeOwnConnection(); }) {}

GroupWriter::~GroupWriter() { Close(); }

Result<ExecResult> GroupWriter::Exec(std::string_view sql, std::span<const Arg> args) {
  Request request{.sql = sql, .args = args, .bytes = requestBytes(sql, args)};
  if (!queue_.Submit(request)) return model::Fail("sql: database is closed");
  return std::move(request.result);
}

Result<ExecResult> GroupWriter::ExecThen(std::string_view sql, std::span<const Arg> args,
                                         std::string_view then_sql,
                                         std::span<const Arg> then_args) {
  Request request{.sql = sql,
                  .args = args,
                  .then_sql = then_sql,
                  .then_args = then_args,
                  .bytes = requestBytes(sql, args) + requestBytes(then_sql, then_args)};
  if (!queue_.Submit(request)) return model::Fail("sql: database is closed");
  return std::move(request.result);
}

std::size_t GroupWriter::Pending() { return queue_.Pending(); }

void GroupWriter::Close() { queue_.Close(); }

void GroupWriter::closeOwnConnection() {
  for (auto& stmt : control_) stmt.reset();
  conn_.reset();
}

void GroupWriter::runGroup(std::span<Request* const> group) {
  std::vector<Request*> pending(group.begin(), group.end());
  auto failAll = [&](const Error& error) {
    for (Request* r : pending) r->result = std::unexpected(error);
  };
  // Held until the group has committed or rolled back: this process's other writers wait.
  Result<WriteLock> write_lock = lockWrites(gate_);
  if (!write_lock) return failAll(write_lock.error());
  // Opened under the write lock: its schema read meets no commit of ours.
  if (Status opened = openOwnConnection(); !opened) return failAll(opened.error());
  for (;;) {
    if (Status begun = control(kBegin); !begun) return failAll(begun.error());
    std::size_t i = 0;
    Status outcome;
    for (; i < pending.size(); ++i) {
      if (outcome = runOne(*pending[i]); !outcome) break;
    }
    if (outcome = finish(std::move(outcome)); outcome) return;
    if (i == pending.size() || !pending[i]->rolled_back_all) return failAll(outcome.error());
    // One statement's constraint rolled back everything: it alone fails, the rest run again.
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    if (pending.empty()) return;
  }
}

Status GroupWriter::openOwnConnection() {
  if (conn_) return {};
  Result<std::unique_ptr<Connection>> conn = openConnection(path_);
  if (!conn) return std::unexpected(conn.error());
  // A spill of changed pages to the file in the middle of the transaction takes the file's
  // exclusive lock (its pending lock first, which shuts new readers out) without the commit
  // gate: this process's readers, holding the gate shared, would then wait in SQLite's busy
  // handler while the commit waited for them at the gate, until both timed out with
  // "database is locked". Without spills the file is written only by the COMMIT, which holds
  // the gate exclusively, and a rollback (whole or to a savepoint) has nothing to write back.
  sqlite3* h = (*conn)->handle;
  if (const int rc = sqlite3_exec(h, "PRAGMA cache_spill=OFF", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(errorFor(h, rc));
  }
  sqlite3_set_authorizer(h, &GroupWriter::authorize, this);
  conn_ = std::move(*conn);
  return {};
}

Status GroupWriter::finish(Status outcome) {
  // BEGIN IMMEDIATE and the statements take only SQLite's reserved lock, which readers share
  // the file with; COMMIT takes the exclusive lock for its syncs (and a busy one keeps the
  // pending lock, which shuts readers out, until its rollback), and a rollback may write the
  // journal back. So readers of this process wait at the gate from the commit to the end of
  // the rollback, in one hold: they never meet those locks, and this process holds no read
  // lock that the commit would wait for.
  const bool open = !sqlite3_get_autocommit(conn_->handle);
  if (!outcome && !open) return outcome;
  Result<GateHold> gate = lockGate(commit_gate_, GateHold::kExclusive);
  if (outcome && !gate) outcome = std::unexpected(gate.error());
  if (outcome) outcome = control(kCommit);
  if (outcome) return outcome;
  // A failed or busy COMMIT can leave the transaction open; nothing of it may stay. A rollback
  // runs even without the gate (a reader held it for the whole busy timeout).
  if (!sqlite3_get_autocommit(conn_->handle)) (void)control(kRollback);
  return outcome;
}

Status GroupWriter::runOne(Request& request) {
  Result<CachedStatement*> stmt = prepareCallerSql(request.sql, uncached_);
  if (!stmt) {
    request.result = std::unexpected(stmt.error());
    return {};
  }
  Status kept = runInSavepoint((*stmt)->stmt, request);
  giveBack(*stmt);
  return kept;
}

void GroupWriter::giveBack(CachedStatement* entry) {
  sqlite3_reset(entry->stmt);
  sqlite3_clear_bindings(entry->stmt);
  if (entry == &uncached_ || entry == &uncached_then_) {
    sqlite3_finalize(std::exchange(entry->stmt, nullptr));
  } else {
    Connection::Release(entry);
  }
}

Status GroupWriter::runInSavepoint(sqlite3_stmt* stmt, Request& request) {
  sqlite3* h = conn_->handle;
  for (std::size_t i = 0; i < request.args.size(); ++i) {
    if (const int rc = bindArg(stmt, static_cast<int>(i + 1), request.args[i]); rc != SQLITE_OK) {
      request.result = std::unexpected(errorFor(h, rc));
      return {};
    }
  }
  if (Status begun = control(kSavepoint); !begun) {
    request.result = std::unexpected(begun.error());
    return begun;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) {
    request.result = ExecResult{.last_insert_id = sqlite3_last_insert_rowid(h),
                                .rows_affected = sqlite3_changes64(h)};
    if (!request.then_sql.empty()) rc = runThen(request);
  }
  if (rc == SQLITE_DONE) return control(kRelease);
  if (request.result) request.result = std::unexpected(errorFor(h, rc));
  // Some failures (I/O, a full disk, a constraint resolved by ROLLBACK) end the whole
  // transaction, and with it the rows of the statements before this one.
  if (sqlite3_get_autocommit(h)) {
    request.rolled_back_all = (rc & 0xff) == SQLITE_CONSTRAINT;
    return std::unexpected(request.result.error());
  }
  if (Status undone = control(kRollbackTo); !undone) return undone;
  return control(kRelease);
}

int GroupWriter::runThen(Request& request) {
  sqlite3* h = conn_->handle;
  Result<CachedStatement*> prepared = prepareCallerSql(request.then_sql, uncached_then_);
  if (!prepared) {
    request.result = std::unexpected(prepared.error());
    return SQLITE_ERROR;
  }
  sqlite3_stmt* stmt = (*prepared)->stmt;
  int rc = SQLITE_OK;
  for (std::size_t i = 0; i < request.then_args.size() && rc == SQLITE_OK; ++i) {
    rc = bindArg(stmt, static_cast<int>(i + 1), request.then_args[i]);
  }
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
  }
  if (rc != SQLITE_DONE) request.result = std::unexpected(errorFor(h, rc));
  giveBack(*prepared);
  return rc;
}

Result<CachedStatement*> GroupWriter::prepareCallerSql(std::string_view sql,
                                                       CachedStatement& spare) {
  if (CachedStatement* cached = conn_->TakeCached(sql)) return cached;
  if (sql.size() > INT_MAX) return std::unexpected(Error{sqlite3_errstr(SQLITE_TOOBIG)});
  sqlite3_stmt* raw = nullptr;
  preparing_caller_sql_ = true;
  const int rc =
      sqlite3_prepare_v2(conn_->handle, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  preparing_caller_sql_ = false;
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(errorFor(conn_->handle, rc));
  }
  if (raw == nullptr) return model::Fail("no statement in the SQL text");
  if (CachedStatement* kept = conn_->Adopt(sql, raw)) return kept;
  // Not kept (the cache is full, or the same text is in use right now): finalized after use.
  spare.stmt = raw;
  return &spare;
}

Status GroupWriter::control(Control which) {
  sqlite3* h = conn_->handle;
  auto& stmt = control_[which];
  if (!stmt) {
    sqlite3_stmt* raw = nullptr;
    if (const int rc = sqlite3_prepare_v2(h, kControlSql[which], -1, &raw, nullptr);
        rc != SQLITE_OK) {
      return std::unexpected(errorFor(h, rc));
    }
    stmt.reset(raw);
  }
  const int rc = sqlite3_step(stmt.get());
  Status result;
  if (rc != SQLITE_DONE) result = std::unexpected(errorFor(h, rc));
  sqlite3_reset(stmt.get());
  return result;
}

// A caller's statement that opened, ended or marked a transaction would break up the group
// around it, so such statements are refused when the caller's text is prepared.
int GroupWriter::authorize(void* self, int action, const char*, const char*, const char*,
                           const char*) {
  const bool caller = static_cast<GroupWriter*>(self)->preparing_caller_sql_;
  if (caller && (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT)) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace korvane::db::detail
