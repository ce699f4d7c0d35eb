/*
 * Stores repository records in PostgreSQL: creates, reads, updates, lists and counts them. Writes
 * go through WriteNotified with an optional notice, reads through the connection pool. Rows become
 * records by way of PgRowScanner and the shared row code in rows, which take columns by position,
 * so the SELECT lists, kColumns and the argument order have to agree. The lists are fetched
 * completely before a caller's bound is applied. Errors are wrapped with the name of the operation
 * that failed.
 */
#include <string>
#include <utility>

#include "internal/db/postgres/database.h"
#include "internal/db/postgres/scan.h"
#include "internal/db/store_rows.h"

namespace korvane::db {

using model::Error;
using model::Repo;
using model::Result;
using model::Status;

namespace {

// $1 to $6 are the same fields in the same order as in kUpdateSql, since rows::RepoArgs fills
// both; just the last two differ, here the two times, there updated_at and the id. RETURNING hands
// back the new id in the same round trip.
constexpr std::string_view kCreateSql = R"(
	INSERT INTO repos (repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at)
	VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id
)";

// The column order is that of kColumns and of both list statements, because scanRepo reads all
// three results.
constexpr std::string_view kGetSql = R"(
	SELECT id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at
	FROM repos WHERE id = $1
)";

// created_at is left out, so an update cannot move a record within the lists, which sort by it.
constexpr std::string_view kUpdateSql = R"(
	UPDATE repos SET repo_url = $1, status = $2, user_id = $3, type = $4, image_tag = $5,
		last_error = $6, updated_at = $7
	WHERE id = $8
)";

// Ties in created_at come newest id first, as the SQLite index scan gives them.
constexpr std::string_view kListByStatusSql = R"(
	SELECT id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at
	FROM repos WHERE status = $1 ORDER BY created_at DESC, id DESC
)";

// The plain comparison decides the match, so two user ids with the same md5 are still told apart.
// Records with a NULL user_id match no key.
constexpr std::string_view kListByUserSql = R"(
	SELECT id, repo_url, status, user_id, type, image_tag, last_error, created_at, updated_at
	FROM repos WHERE md5(user_id) = md5($1) AND user_id = $1 ORDER BY created_at DESC, id DESC
)";

// Names for scan errors, looked up by column index: a bad value in column 7 is reported as
// "created_at". A different order here would not break reading but would blame the wrong column.
constexpr std::string_view kColumns[] = {"id",         "repo_url",   "status",
                                         "user_id",    "type",       "image_tag",
                                         "last_error", "created_at", "updated_at"};

// Each row needs a scanner of its own, as the scanner counts its columns up from 0 and does not go
// back.
Result<Repo> scanRepo(const PgResult& result, int row) {
  PgRowScanner scan(result, row, kColumns);
  return rows::ScanRepo(scan);
}

// Runs a statement whose one parameter is `key`. `query_context` labels a failed query; a row that
// cannot be read has its own label and fails the whole list, so a caller does not mistake a
// partial list for a full one.
Result<std::vector<Repo>> listRepos(PgDatabase& pg, std::string_view sql, std::string_view key,
                                    std::string_view query_context) {
  const Arg args[] = {key};
  Result<PgResult> result = pg.pool().Exec(sql, args);
  if (!result) return std::unexpected(Error::Wrap(query_context, result.error()));
  std::vector<Repo> repos;
  repos.reserve(static_cast<std::size_t>(result->Rows()));
  for (int row = 0; row < result->Rows(); ++row) {
    Result<Repo> repo = scanRepo(*result, row);
    if (!repo) return std::unexpected(Error::Wrap("failed to scan repo row", repo.error()));
    repos.push_back(std::move(*repo));
  }
  return repos;
}

// The result is read whole; the records then go through `take` as a read would.
Result<std::vector<Repo>> passThrough(Result<std::vector<Repo>> repos, ListBound* bound) {
  // A failed read, no bound or a bound without a `take` leaves the result as it is.
  if (!repos || bound == nullptr || !bound->take) return repos;
  for (std::size_t i = 0; i < repos->size(); ++i) {
    // The refused record is cut off along with those after it: of five records, a refusal at i = 2
    // leaves records 0 and 1. `stopped` tells the caller that the list was cut short; it is not
    // reset here when all are taken.
    if (!bound->take((*repos)[i])) {
      bound->stopped = true;
      repos->resize(i);
      break;
    }
  }
  return repos;
}

}  // namespace

class PgRepoStore final : public RepoStore {
 public:
  explicit PgRepoStore(PgDatabase& pg) : pg_(pg) {}
  bool FailedGetMeansMissing() const override;
  model::Status Create(model::Repo& repo, const Notice* notice) const override;
  model::Result<model::Repo> Get(std::int64_t id) const override;
  model::Status Update(model::Repo& repo, const Notice* notice) const override;
  model::Result<std::vector<model::Repo>> ListByStatus(std::string_view status,
                                                       ListBound* bound) const override;
  model::Result<std::vector<model::Repo>> ListByUser(std::string_view user_id,
                                                     ListBound* bound) const override;
  model::Result<std::vector<std::pair<std::string, std::int64_t>>> CountByStatus() const override;

 private:
  // Borrowed: the database must outlive the store.
  PgDatabase& pg_;
};

// One reading of the clock serves both time columns, the notice and the record. The caller's
// record is filled in last, so after any failure its id and times are what they were before.
Status PgRepoStore::Create(Repo& repo, const Notice* notice) const {
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  const auto args = rows::RepoArgs(repo, stamp, stamp);
  // The id does not exist before the insert, so 0 and "" go where Update passes the id and the
  // stamp.
  Result<PgResult> res = WriteNotified(pg_, kCreateSql, args, notice, now, 0, "");
  if (!res) return std::unexpected(Error::Wrap("failed to create repo", res.error()));
  if (res->Rows() != 1) return model::Fail("failed to get last insert id: no id returned");
  Result<std::int64_t> id = res->Int64(0, 0);
  if (!id) return std::unexpected(Error::Wrap("failed to get last insert id", id.error()));
  repo.id = *id;
  repo.created_at = now;
  repo.updated_at = now;
  return {};
}

Result<Repo> PgRepoStore::Get(std::int64_t id) const {
  auto fail = [](const Error& cause) {
    return std::unexpected(Error::Wrap("failed to get repo", cause));
  };
  const Arg args[] = {id};
  Result<PgResult> res = pg_.pool().Exec(kGetSql, args);
  if (!res) return fail(res.error());
  // No row is the one case given kNotFound here; a failed query passes on its own error, which
  // lets an outage be told from a missing record.
  if (res->Rows() == 0) {
    return fail(Error{"sql: no rows in result set", model::ErrorKind::kNotFound});
  }
  Result<Repo> repo = scanRepo(*res, 0);
  if (!repo) return fail(repo.error());
  return repo;
}

// The new updated_at is set on the caller's record before the write, and stays there even if the
// write fails. The stamp is made from that same value.
Status PgRepoStore::Update(Repo& repo, const Notice* notice) const {
  repo.updated_at = model::Time::Now();
  const std::string stamp = model::FormatStored(repo.updated_at);
  const auto args = rows::RepoArgs(repo, stamp, repo.id);
  return rows::RepoUpdated(
      WriteNotified(pg_, kUpdateSql, args, notice, repo.updated_at, repo.id, stamp));
}

Result<std::vector<Repo>> PgRepoStore::ListByStatus(std::string_view status,
                                                    ListBound* bound) const {
  return passThrough(listRepos(pg_, kListByStatusSql, status, "failed to list repos by status"),
                     bound);
}

Result<std::vector<Repo>> PgRepoStore::ListByUser(std::string_view user_id,
                                                  ListBound* bound) const {
  return passThrough(listRepos(pg_, kListByUserSql, user_id, "failed to list repos by user"),
                     bound);
}

// A shared server's outage must never look like a deleted record.
bool PgRepoStore::FailedGetMeansMissing() const { return false; }

// A status no record has is absent rather than listed with 0, and an empty table gives an empty
// vector. Two 'deploying' records and one 'stopped' give {"deploying", 2}, {"stopped", 1}.
Result<std::vector<std::pair<std::string, std::int64_t>>> PgRepoStore::CountByStatus() const {
  auto fail = [](const Error& cause) {
    return std::unexpected(Error::Wrap("failed to count repos by status", cause));
  };
  Result<PgResult> res =
      pg_.pool().Exec("SELECT status, COUNT(*) FROM repos GROUP BY status ORDER BY status");
  if (!res) return fail(res.error());
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (int row = 0; row < res->Rows(); ++row) {
    Result<std::int64_t> n = res->Int64(row, 1);
    if (!n) return fail(n.error());
    counts.emplace_back(std::string(res->Text(row, 0)), *n);
  }
  return counts;
}

std::unique_ptr<RepoStore> NewPgRepoStore(PgDatabase& pg) {
  return std::make_unique<PgRepoStore>(pg);
}

}  // namespace korvane::db
