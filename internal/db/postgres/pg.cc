#include "internal/db/postgres/pg.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "internal/db/observer.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// The first line of a libpq message, without its trailing newline: libpq adds hints on the
// following lines ("This probably means the server terminated abnormally...").
std::string firstLine(const char* text) {
  if (text == nullptr) return "unknown error";
  std::string_view s(text);
  if (const std::size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  if (s.empty()) return "unknown error";
  return std::string(s);
}

// Text forms of `args` for PQexecParams: pointers to the caller's NUL-terminated texts.
struct ParamTexts {
  std::vector<std::string> owned;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

ParamTexts paramTexts(std::span<const std::optional<std::string>> args) {
  ParamTexts p;
  p.values.reserve(args.size());
  p.lengths.reserve(args.size());
  for (const std::optional<std::string>& a : args) {
    p.values.push_back(a ? a->c_str() : nullptr);
    p.lengths.push_back(a ? static_cast<int>(a->size()) : 0);
  }
  p.formats.assign(args.size(), 0);
  return p;
}

// libpq reads a text parameter up to its first NUL, so a value holding one would be stored
// cut short; PostgreSQL's text cannot hold the byte at all, so refuse it as the server does
// for other bytes its encoding rejects.
std::optional<Error> nulByte(std::span<const std::optional<std::string>> args) {
  for (const std::optional<std::string>& a : args) {
    if (a && a->find('\0') != std::string::npos) {
      return Error{"invalid byte sequence for encoding \"UTF8\": 0x00"};
    }
  }
  return std::nullopt;
}

// The kind of a statement's failure by its SQLSTATE: a unique key refused the row (23505; every
// other constraint, a trigger's refusal among them, stays a failure of the statement), or the
// server cannot serve (class 08, a connection exception; 57P01-57P03, shutting down or
// starting); or a fenced write's claim is gone (KV001, raised by korvane_fence).
model::ErrorKind kindOf(const char* sqlstate) {
  const std::string_view code = sqlstate == nullptr ? "" : sqlstate;
  if (code == "23505") return model::ErrorKind::kConflict;
  if (code == "KV001") return model::ErrorKind::kCancelled;
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03") {
    return model::ErrorKind::kUnavailable;
  }
  return model::ErrorKind::kInternal;
}

}  // namespace

std::vector<std::optional<std::string>> OwnedArgs(std::span<const Arg> args) {
  std::vector<std::optional<std::string>> out;
  out.reserve(args.size());
  for (const Arg& a : args) {
    if (std::holds_alternative<std::monostate>(a)) {
      out.emplace_back(std::nullopt);
    } else if (const auto* i = std::get_if<std::int64_t>(&a)) {
      out.emplace_back(std::to_string(*i));
    } else {
      out.emplace_back(std::string(std::get<std::string_view>(a)));
    }
  }
  return out;
}

// ---- PgResult

PgResult::PgResult(PgResult&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    if (result_ != nullptr) PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

PgResult::~PgResult() {
  if (result_ != nullptr) PQclear(result_);
}

int PgResult::Rows() const { return result_ == nullptr ? 0 : PQntuples(result_); }
int PgResult::Columns() const { return result_ == nullptr ? 0 : PQnfields(result_); }

bool PgResult::IsNull(int row, int column) const {
  return result_ == nullptr || PQgetisnull(result_, row, column) != 0;
}

std::string_view PgResult::Text(int row, int column) const {
  if (IsNull(row, column)) return {};
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::optional<std::string> PgResult::OptionalText(int row, int column) const {
  if (IsNull(row, column)) return std::nullopt;
  return std::string(Text(row, column));
}

Result<std::int64_t> PgResult::Int64(int row, int column) const {
  const char* name = result_ == nullptr ? "?" : PQfname(result_, column);
  if (IsNull(row, column)) {
    return std::unexpected(Error{"column " + std::string(name ? name : "?") + ": NULL"});
  }
  const std::string_view text = Text(row, column);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(Error{"column " + std::string(name ? name : "?") +
                                 ": not an integer: " + std::string(text)});
  }
  return value;
}

std::int64_t PgResult::Affected() const {
  if (result_ == nullptr) return 0;
  const char* n = PQcmdTuples(result_);
  std::int64_t value = 0;
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), value);
  return value;
}

// ---- PgConnection

namespace {

// How long a peer that went away unannounced (a network split, a failed-over host) may go
// unnoticed. Without these, a statement sent into a split waits for the kernel's retransmission
// limit (about 15 minutes) and an idle connection, the listener's, waits for ever: the lease
// keeper would stay blocked past its lease while another instance takes the job over. The
// connection string's own values come later and win.
constexpr std::array<std::pair<const char*, const char*>, 6> kNetworkDefaults{{
    {"connect_timeout", "10"},
    {"keepalives", "1"},
    {"keepalives_idle", "5"},
    {"keepalives_interval", "2"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "5000"},
}};

}  // namespace

Result<std::unique_ptr<PgConnection>> PgConnection::Connect(const std::string& conninfo) {
  // `dbname` last and expanded: a connection string or URI there overrides the defaults.
  std::array<const char*, kNetworkDefaults.size() + 2> keys{};
  std::array<const char*, kNetworkDefaults.size() + 2> values{};
  for (std::size_t i = 0; i < kNetworkDefaults.size(); ++i) {
    keys[i] = kNetworkDefaults[i].first;
    values[i] = kNetworkDefaults[i].second;
  }
  keys[kNetworkDefaults.size()] = "dbname";
  values[kNetworkDefaults.size()] = conninfo.c_str();
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), /*expand_dbname=*/1);
  if (conn == nullptr) return std::unexpected(Error{"out of memory"});
  if (PQstatus(conn) != CONNECTION_OK) {
    Error e{firstLine(PQerrorMessage(conn)), model::ErrorKind::kUnavailable};
    PQfinish(conn);
    return std::unexpected(std::move(e));
  }
  std::unique_ptr<PgConnection> connection(new PgConnection(conn));
  // Notices (e.g. "relation already exists, skipping") are not errors; keep them off stderr.
  // An error that arrives while idle comes this way too: a FATAL one is the server's reason
  // for closing the session (terminated, shut down), sent just before the connection closes.
  PQsetNoticeReceiver(
      conn,
      [](void* self, const PGresult* notice) {
        const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
        const std::string_view level = severity == nullptr ? "" : severity;
        if (level == "FATAL" || level == "PANIC") static_cast<PgConnection*>(self)->closing_ = true;
      },
      connection.get());
  return connection;
}

std::optional<std::string> PgConnection::Setting(std::string_view keyword) const {
  PQconninfoOption* options = PQconninfo(conn_);
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> value;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->keyword == keyword && o->val != nullptr) value = o->val;
  }
  PQconninfoFree(options);
  return value;
}

std::string PgConnection::Target() const {
  const auto text = [](const char* value) { return std::string(value == nullptr ? "" : value); };
  return fmt::format("{} on {}:{}", text(PQdb(conn_)), text(PQhost(conn_)), text(PQport(conn_)));
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// A connection-level failure: a lost connection is the server unreachable.
Error PgConnection::lastError() const {
  return Error{firstLine(PQerrorMessage(conn_)), PQstatus(conn_) == CONNECTION_BAD
                                                     ? model::ErrorKind::kUnavailable
                                                     : model::ErrorKind::kInternal};
}

Result<PgResult> PgConnection::check(pg_result* raw) {
  PgResult result(raw);
  last_state_.clear();
  if (raw == nullptr) return std::unexpected(lastError());
  switch (PQresultStatus(raw)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return result;
    default: {
      const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
      last_state_ = state == nullptr ? "" : state;
      const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
      const model::ErrorKind kind = kindOf(state);
      if (primary != nullptr) return std::unexpected(Error{primary, kind});
      const char* text = PQresultErrorMessage(raw);
      if (text != nullptr && *text != '\0') return std::unexpected(Error{firstLine(text), kind});
      return std::unexpected(lastError());
    }
  }
}

// The statement cache (prepared, forgetStalePlans) is in prepared.cc.

Result<PgResult> PgConnection::run(std::string_view sql,
                                   std::span<const std::optional<std::string>> args) {
  if (std::optional<Error> refused = nulByte(args)) return std::unexpected(*refused);
  const ParamTexts p = paramTexts(args);
  const int n = static_cast<int>(p.values.size());
  for (int attempt = 0;; ++attempt) {
    Result<const std::string*> name = prepared(sql, args.size());
    if (!name) return std::unexpected(name.error());
    Result<PgResult> result =
        *name == nullptr
            ? check(PQexecParams(conn_, std::string(sql).c_str(), n, nullptr, p.values.data(),
                                 p.lengths.data(), p.formats.data(), 0))
            : check(PQexecPrepared(conn_, (*name)->c_str(), n, p.values.data(), p.lengths.data(),
                                   p.formats.data(), 0));
    // A statement refused for its outdated plan did not run: once more, prepared afresh.
    if (!result && attempt == 0 && *name != nullptr && forgetStalePlans()) continue;
    return result;
  }
}

Result<PgResult> PgConnection::Exec(std::string_view sql, std::span<const Arg> args) {
  const std::vector<std::optional<std::string>> owned = OwnedArgs(args);
  return run(sql, owned);
}

Result<PgResult> PgConnection::Exec(const PgStatement& statement) {
  return run(statement.sql, statement.args);
}

Status PgConnection::ExecScript(const std::string& text) {
  // PQexec runs a text of several statements, stopping at the first that fails.
  Result<PgResult> r = check(PQexec(conn_, text.c_str()));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::vector<PgResult>> PgConnection::ExecTransaction(std::span<const PgStatement> statements,
                                                            const std::function<void()>& executed) {
  for (const PgStatement& s : statements) {
    if (std::optional<Error> refused = nulByte(s.args)) return std::unexpected(*refused);
  }
  Result<std::vector<PgResult>> results = runTransaction(statements, executed);
  // Rolled back whole for an outdated plan: once more, prepared afresh.
  if (!results && forgetStalePlans()) results = runTransaction(statements, executed);
  return results;
}

Result<std::vector<PgResult>> PgConnection::runTransaction(std::span<const PgStatement> statements,
                                                           const std::function<void()>& executed) {
  // Statements new to this connection are prepared first, outside the transaction, so that a
  // name is remembered only once the server has it.
  std::vector<const std::string*> names;
  names.reserve(statements.size());
  for (const PgStatement& s : statements) {
    Result<const std::string*> name = prepared(s.sql, s.args.size());
    if (!name) return std::unexpected(name.error());
    names.push_back(*name);
  }
  if (PQenterPipelineMode(conn_) != 1) return std::unexpected(lastError());
  auto send = [&](const PgStatement& s, const std::string* name) {
    const ParamTexts p = paramTexts(s.args);
    const int n = static_cast<int>(p.values.size());
    if (name != nullptr) {
      return PQsendQueryPrepared(conn_, name->c_str(), n, p.values.data(), p.lengths.data(),
                                 p.formats.data(), 0) == 1;
    }
    return PQsendQueryParams(conn_, s.sql.c_str(), n, nullptr, p.values.data(), p.lengths.data(),
                             p.formats.data(), 0) == 1;
  };
  static const PgStatement kBegin{.sql = "BEGIN"};
  static const PgStatement kCommit{.sql = "COMMIT"};
  bool sent = send(kBegin, nullptr);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    sent = sent && send(statements[i], names[i]);
  }
  // The server holds its replies until the sync unless asked: a flush request before the
  // commit lets the statements' results arrive while the commit is still being made.
  if (executed) sent = sent && PQsendFlushRequest(conn_) == 1;
  sent = sent && send(kCommit, nullptr) && PQpipelineSync(conn_) == 1;
  std::optional<Error> failure;
  if (!sent) failure = lastError();
  std::vector<PgResult> results;
  results.reserve(statements.size());
  // One result (then a null) per command sent, then the sync's own result.
  const std::size_t commands = statements.size() + 2;
  for (std::size_t i = 0; sent && i < commands; ++i) {
    if (i == commands - 1 && executed) executed();  // the commit's result is next
    pg_result* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      failure = failure.value_or(lastError());
      break;
    }
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_PIPELINE_ABORTED) {
      PQclear(raw);
    } else {
      Result<PgResult> r = check(raw);
      if (!r) {
        if (!failure) failure = r.error();
      } else if (i > 0 && i <= statements.size()) {
        results.push_back(std::move(*r));
      }
    }
    while (pg_result* rest = PQgetResult(conn_)) PQclear(rest);  // the null after each command
  }
  if (sent) {
    // The sync's result.
    for (;;) {
      pg_result* raw = PQgetResult(conn_);
      if (raw == nullptr) break;
      const bool sync = PQresultStatus(raw) == PGRES_PIPELINE_SYNC;
      PQclear(raw);
      if (sync) break;
    }
  }
  PQexitPipelineMode(conn_);
  if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PQclear(PQexec(conn_, "ROLLBACK"));
  }
  if (failure) return std::unexpected(*failure);
  return results;
}

bool PgConnection::Healthy() {
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return false;
  pollfd fd{.fd = PQsocket(conn_), .events = POLLIN, .revents = 0};
  if (fd.fd < 0) return false;
  // Readable while idle: the server sent something (a notification, or its goodbye before it
  // closed the connection); reading it tells which.
  // A closing server sends its goodbye first and then the end of the stream, which a second
  // read finds; so read while there is something to read (a few times at most).
  for (int i = 0; i < 4 && ::poll(&fd, 1, 0) > 0; ++i) {
    if (PQconsumeInput(conn_) != 1) return false;
    if ((fd.revents & (POLLHUP | POLLERR)) != 0 && PQstatus(conn_) == CONNECTION_OK) {
      if (PQconsumeInput(conn_) != 1) return false;
    }
  }
  // Parses what was read, so that an error the server sent while idle reaches the notice
  // receiver (notifications stay queued for Notifications).
  (void)PQisBusy(conn_);
  return !closing_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool PgConnection::Reusable() const {
  return conn_ != nullptr && !closing_ && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

int PgConnection::Socket() const { return conn_ == nullptr ? -1 : PQsocket(conn_); }

Result<std::vector<std::pair<std::string, std::string>>> PgConnection::Notifications() {
  if (PQconsumeInput(conn_) != 1) return std::unexpected(lastError());
  std::vector<std::pair<std::string, std::string>> out;
  while (PGnotify* n = PQnotifies(conn_)) {
    out.emplace_back(n->relname, n->extra != nullptr ? n->extra : "");
    PQfreemem(n);
  }
  return out;
}

// ---- PgLease and PgPool

PgLease::PgLease(PgPool* pool, std::unique_ptr<PgConnection> conn)
    : pool_(pool), conn_(std::move(conn)) {}

PgLease::PgLease(PgLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

PgLease::~PgLease() {
  if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_));
}

PgPool::PgPool(std::string conninfo, std::size_t max_size)
    : conninfo_(std::move(conninfo)), max_size_(max_size == 0 ? 1 : max_size) {}

PgPool::~PgPool() { Close(); }

Result<PgLease> PgPool::Acquire(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(Error{"sql: database is closed"});
    if (!idle_.empty()) {
      std::unique_ptr<PgConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->Healthy()) return PgLease(this, std::move(conn));
      // Lost while idle (a server restart): replaced below by a new connection.
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < max_size_) {
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<PgConnection>> conn = PgConnection::Connect(conninfo_);
      if (!conn) {
        lock.lock();
        --open_;
        returned_.notify_one();
        return std::unexpected(conn.error());
      }
      return PgLease(this, std::move(*conn));
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= max_size_) {
      return std::unexpected(Error{"connection pool exhausted"});
    }
  }
}

void PgPool::giveBack(std::unique_ptr<PgConnection> conn) {
  // A connection lost, or left inside a transaction, is not reused; what the server sent
  // while it idles is read when it is leased next (Healthy).
  bool keep = conn->Socket() >= 0 && conn->Reusable();
  std::lock_guard lock(mu_);
  if (closed_) keep = false;
  if (keep) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  returned_.notify_one();
}

Result<PgResult> PgPool::Exec(std::string_view sql, std::span<const Arg> args) {
  Result<PgLease> lease = Acquire();
  Result<PgResult> result =
      lease ? (*lease)->Exec(sql, args) : Result<PgResult>(std::unexpected(lease.error()));
  if (!result) ReportStoreError(StoreOperation::kRead);
  return result;
}

std::size_t PgPool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void PgPool::Close() {
  std::vector<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  returned_.notify_all();
}

// ---- DATABASE_URL

namespace {

// The scheme of a text of the form "<scheme>://...", as RFC 3986 spells a scheme; empty when
// the text has none.
std::string_view uriScheme(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  const std::string_view scheme = text.substr(0, end);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return {};
  for (const char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

// libpq's own reading of a connection string or URI, without connecting. Its message is not
// kept: it may quote a part of the value.
bool libpqParses(const std::string& conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (message != nullptr) PQfreemem(message);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

}  // namespace

Status CheckDatabaseURL(std::string_view database_url) {
  const std::string text(database_url);
  // libpq takes a URI only with these two prefixes, spelled so.
  if (text.starts_with("postgres://") || text.starts_with("postgresql://")) {
    if (libpqParses(text)) return {};
    return model::Fail("DATABASE_URL is not a valid PostgreSQL URI (postgres://user@host/dbname)");
  }
  if (const std::string_view scheme = uriScheme(text); !scheme.empty()) {
    return model::Fail(fmt::format(
        "DATABASE_URL has the scheme \"{}\"; only postgres:// and postgresql:// URIs and libpq "
        "key=value connection strings (host=... dbname=...) are taken",
        scheme));
  }
  // A key=value string: libpq refuses a keyword it does not know and a word without "=";
  // one with no "=" at all (blanks only) it would take as empty, which connects to defaults.
  if (text.find('=') != std::string::npos && libpqParses(text)) return {};
  return model::Fail(
      "DATABASE_URL is neither a postgres:// or postgresql:// URI nor a libpq key=value "
      "connection string (host=... dbname=...)");
}

model::Result<std::string> DescribePostgres(const std::string& database_url) {
  model::Result<std::unique_ptr<PgConnection>> conn = PgConnection::Connect(database_url);
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->Target();
}

// PgDatabase, with its batched write path, is in group_writer.cc.

}  // namespace korvane::db
