/*
 * Keeps repository records in the repos table. Writes turn a record into positional arguments with
 * rows::RepoArgs and go through ExecNotified together with an optional notice; reads step a
 * statement and hand each row to rows::ScanRepo through a RowScanner, which takes columns strictly
 * from left to right. The column lists in the SQL, the argument order and the scan order therefore
 * have to change together. Times are stored through model::FormatStored, and the record passed to
 * a write gets its new times set in place.
 */
#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Repo;
using model::Result;
using model::Status;

namespace {

// Eight placeholders, filled by position from RepoArgs; the two stamps Create passes fill the last
// two.
constexpr std::string_view kCreateRepoSql = R"(
	INSERT INTO repos (repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at)
	VALUES (?, ?, ?, ?, ?, ?, ?, ?)
)";

// RowScanner goes by position, so this column list has to stay the same in the three SELECTs that
// feed scanRepo.
constexpr std::string_view kGetRepoSql = R"(
	SELECT id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at
	FROM repos WHERE id = ?
)";

// created_at is left out, so an update keeps the stored creation time. The id takes the eighth
// placeholder, where the insert has its second stamp.
constexpr std::string_view kUpdateRepoSql = R"(
	UPDATE repos SET repo_url = ?, status = ?, user_id = ?, type = ?, image_tag = ?, last_error = ?, updated_at = ?
	WHERE id = ?
)";

constexpr std::string_view kListByStatusSql = R"(
	SELECT id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at
	FROM repos WHERE status = ? ORDER BY created_at DESC
)";

constexpr std::string_view kListByUserSql = R"(
	SELECT id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at
	FROM repos WHERE user_id = ? ORDER BY created_at DESC
)";

// The cases follow the order of the alternatives in Value; reordering them there would give wrong
// names here without a compile error.
const char* kindName(const Value& v) {
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "integer";
    case 2:
      return "float";
    case 3:
      return "text";
    case 4:
      return "blob";
    default:
      return "time";
  }
}

// Reads the columns of the current row one by one into record fields; the first column that
// cannot fill its field names itself in the error.
class RowScanner {
 public:
  explicit RowScanner(const Statement& stmt) : stmt_(stmt) {}

  // Takes an integer, or text that is a number from end to end: "42" gives 42, while "42x" leaves
  // p short of end and fails. In that failing case `out` has already been set to 42, so it means
  // nothing unless the call succeeds.
  Status Int64(std::int64_t& out) {
    Result<Value> v = next();
    if (!v) return std::unexpected(v.error());
    if (const auto* i = std::get_if<std::int64_t>(&*v)) {
      out = *i;
      return {};
    }
    if (const auto* s = std::get_if<std::string>(&*v)) {
      const char* end = s->data() + s->size();
      if (auto [p, ec] = std::from_chars(s->data(), end, out); ec == std::errc() && p == end) {
        return {};
      }
    }
    return fail(fmt::format("cannot convert {} to an integer", kindName(*v)));
  }

  Status Text(std::string& out) {
    Result<Value> v = next();
    if (!v) return std::unexpected(v.error());
    if (std::holds_alternative<std::monostate>(*v)) return fail("cannot convert NULL to text");
    out = toText(std::move(*v));
    return {};
  }

  // NULL clears the field, so a value it held before does not survive.
  Status OptionalText(std::optional<std::string>& out) {
    Result<Value> v = next();
    if (!v) return std::unexpected(v.error());
    if (std::holds_alternative<std::monostate>(*v)) {
      out.reset();
    } else {
      out = toText(std::move(*v));
    }
    return {};
  }

  // Accepts only what Statement::Column has already decoded as a time, which it does by the
  // column's declared type; the same text in a column declared TEXT is refused.
  Status Time(model::Time& out) {
    Result<Value> v = next();
    if (!v) return std::unexpected(v.error());
    if (const auto* t = std::get_if<model::Time>(&*v)) {
      out = *t;
      return {};
    }
    return fail(fmt::format("cannot convert {} to a time", kindName(*v)));
  }

 private:
  // Advances even when the read fails; fail() relies on that.
  Result<Value> next() { return stmt_.Column(index_++); }

  std::unexpected<Error> fail(std::string_view detail) const {
    // next() has already moved on: after reading created_at, index_ is 8 and the error names
    // column 7.
    const int col = index_ - 1;
    return std::unexpected(Error{fmt::format("sql: Scan error on column index {}, name \"{}\": {}",
                                             col, stmt_.ColumnName(col), detail)});
  }

  // The callers refuse or handle NULL first. Were one to get here, the std::get on the last line
  // would throw, since it expects a time once the other kinds are ruled out.
  static std::string toText(Value v) {
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    if (auto* b = std::get_if<Blob>(&v)) return std::move(b->bytes);
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
    return model::FormatRFC3339(std::get<model::Time>(v));
  }

  // The scanner borrows the statement, which must stay on the same row until the record is read.
  const Statement& stmt_;
  int index_ = 0;
};

// A new scanner for each row starts again at column 0.
Result<Repo> scanRepo(const Statement& stmt) {
  RowScanner scan(stmt);
  return rows::ScanRepo(scan);
}

// Shared by both list calls, whose SQL has a single text parameter. `query_context` prefixes
// failures to prepare or bind; a null `bound` means no limit.
Result<std::vector<Repo>> listRepos(SqliteDatabase& db, std::string_view sql, std::string_view key,
                                    std::string_view query_context, ListBound* bound) {
  Result<Statement> stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(Error::Wrap(query_context, stmt.error()));
  // This `bound` hides the parameter inside the if statement only; the loop below uses the
  // parameter again.
  if (Status bound = stmt->BindText(1, key); !bound) {
    return std::unexpected(Error::Wrap(query_context, bound.error()));
  }
  std::vector<Repo> repos;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) {
      // A query SQLite could not re-prepare failed as a query, whether its statement was
      // kept from an earlier call or not.
      return std::unexpected(Error::Wrap(
          stmt->NotPrepared() ? query_context : "error iterating repo rows", row.error()));
    }
    if (!*row) break;
    Result<Repo> repo = scanRepo(*stmt);
    if (!repo) return std::unexpected(Error::Wrap("failed to scan repo row", repo.error()));
    // `take` sees a record before it is kept, and a refused one is left out. If it refuses the
    // third, two are returned and `stopped` tells the caller that the list was cut short.
    if (bound != nullptr && bound->take && !bound->take(*repo)) {
      bound->stopped = true;
      break;
    }
    repos.push_back(std::move(*repo));
  }
  return repos;
}

}  // namespace

class SqliteRepoStore final : public RepoStore {
 public:
  explicit SqliteRepoStore(SqliteDatabase& db) : db_(&db) {}
  bool FailedGetMeansMissing() const override;
  model::Status Create(model::Repo& repo, const Notice* notice) const override;
  model::Result<model::Repo> Get(std::int64_t id) const override;
  model::Status Update(model::Repo& repo, const Notice* notice) const override;
  model::Result<std::vector<model::Repo>> ListByStatus(std::string_view status,
                                                       ListBound* bound) const override;
  model::Result<std::vector<model::Repo>> ListByUser(std::string_view user_id,
                                                     ListBound* bound) const override;
  model::Result<std::vector<std::pair<std::string, std::int64_t>>> CountByStatus() const override;
  std::unique_ptr<SharedReads> ShareReads() const override { return db_->ShareReads(); }

 private:
  SqliteDatabase* db_;
};

// The caller's record gets its id and times only after the insert succeeded; on failure it stays
// as it was.
Status SqliteRepoStore::Create(Repo& repo, const Notice* notice) const {
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  const auto args = rows::RepoArgs(repo, stamp, stamp);
  // The record has no id before the insert, so 0 goes where Update passes repo.id.
  Result<ExecResult> res = ExecNotified(*db_, kCreateRepoSql, args, notice, now, 0, "");
  if (!res) return std::unexpected(Error::Wrap("failed to create repo", res.error()));
  // SQLite hands the row id back with the insert itself, so "failed to get last insert id"
  // has no way to occur here.
  repo.id = res->last_insert_id;
  repo.created_at = now;
  repo.updated_at = now;
  return {};
}

Result<Repo> SqliteRepoStore::Get(std::int64_t id) const {
  auto fail = [](const Error& cause) {
    return std::unexpected(Error::Wrap("failed to get repo", cause));
  };
  // A point read joins the transaction of a ShareReads scope open on this thread for this
  // database; the list calls use Prepare, which ends that transaction first.
  Result<Statement> stmt = db_->PreparePointRead(kGetRepoSql);
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->BindInt64(1, id); !bound) return fail(bound.error());
  Result<bool> row = stmt->Step();
  if (!row) return fail(row.error());
  // The query itself succeeds when no row matches, so the missing record is turned into an error
  // here, with a kind callers can test.
  if (!*row) return fail(Error{"sql: no rows in result set", model::ErrorKind::kNotFound});
  Result<Repo> repo = scanRepo(*stmt);
  if (!repo) return fail(repo.error());
  return repo;
}

// Unlike Create, this sets updated_at before writing, so the caller's record carries the new time
// even if the write fails.
Status SqliteRepoStore::Update(Repo& repo, const Notice* notice) const {
  repo.updated_at = model::Time::Now();
  const std::string stamp = model::FormatStored(repo.updated_at);
  const auto args = rows::RepoArgs(repo, stamp, repo.id);
  return rows::RepoUpdated(
      ExecNotified(*db_, kUpdateRepoSql, args, notice, repo.updated_at, repo.id, stamp));
}

Result<std::vector<Repo>> SqliteRepoStore::ListByStatus(std::string_view status,
                                                        ListBound* bound) const {
  return listRepos(*db_, kListByStatusSql, status, "failed to list repos by status", bound);
}

Result<std::vector<Repo>> SqliteRepoStore::ListByUser(std::string_view user_id,
                                                      ListBound* bound) const {
  return listRepos(*db_, kListByUserSql, user_id, "failed to list repos by user", bound);
}

// Every read failure has always answered as a missing record on SQLite.
bool SqliteRepoStore::FailedGetMeansMissing() const { return true; }

// Statuses that no record has are absent rather than 0. Three records in 'deployed' and one in
// 'deploying' give two pairs, {"deployed", 3} and {"deploying", 1}, in that order.
model::Result<std::vector<std::pair<std::string, std::int64_t>>> SqliteRepoStore::CountByStatus()
    const {
  auto fail = [](const model::Error& cause) {
    return std::unexpected(model::Error::Wrap("failed to count repos by status", cause));
  };
  // The status index covers the query: no record is read.
  model::Result<Statement> stmt =
      db_->Prepare("SELECT status, COUNT(*) FROM repos GROUP BY status ORDER BY status");
  if (!stmt) return fail(stmt.error());
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (;;) {
    model::Result<bool> row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    model::Result<Value> status = stmt->Column(0);
    model::Result<Value> n = stmt->Column(1);
    if (!status) return fail(status.error());
    if (!n) return fail(n.error());
    const auto* text = std::get_if<std::string>(&*status);
    const auto* count = std::get_if<std::int64_t>(&*n);
    if (text == nullptr || count == nullptr) continue;  // a status stored as something else
    counts.emplace_back(*text, *count);
  }
  return counts;
}

// The store keeps only a pointer to `db`, which has to outlive it.
std::unique_ptr<RepoStore> NewSqliteRepoStore(SqliteDatabase& db) {
  return std::make_unique<SqliteRepoStore>(db);
}

}  // namespace korvane::db
