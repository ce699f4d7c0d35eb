/*
 * Keeps at most one waiting deploy request per repository and sets the repository's need_to_deploy
 * status. A job calls Begin, which leaves the row in place under a new token, and later Finish,
 * which deletes it only if that token still stands; a Put in between raises the token, so the
 * newer request survives. Take instead removes the row at once. The mark methods share one helper
 * and differ in the statuses they may overwrite; they change the repos row, not the request.
 */
#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/db/postgres/database.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

// A replacement takes a new token, as on SQLite, so a row read before it is told apart.
constexpr std::string_view kPutSql = R"(
	INSERT INTO deploy_requests (repo_id, kind, number, image, token) VALUES ($1, $2, $3, $4, 1)
	ON CONFLICT (repo_id) DO UPDATE SET kind = excluded.kind, number = excluded.number,
		image = excluded.image, token = deploy_requests.token + 1
)";

// An existing row wins: a request put since the old one was removed is newer and must not be
// overwritten, nor its token changed.
constexpr std::string_view kRestoreSql = R"(
	INSERT INTO deploy_requests (repo_id, kind, number, image, token) VALUES ($1, $2, $3, $4, 1)
	ON CONFLICT (repo_id) DO NOTHING
)";

// The status test sits in the UPDATE itself, so a repository being deployed or already deleted
// stays as it is and the mark reports false.
constexpr std::string_view kMarkSql = R"(
	UPDATE repos SET status = 'need_to_deploy', updated_at = $1
	WHERE id = $2 AND status NOT IN ('deploying', 'deleted')
)";

// As kMarkSql, but a stopped repository is not marked either.
constexpr std::string_view kMarkPushedSql = R"(
	UPDATE repos SET status = 'need_to_deploy', updated_at = $1
	WHERE id = $2 AND status NOT IN ('deploying', 'stopped', 'deleted')
)";

// Lists the statuses it may change rather than those it must not: a repository that was stopped,
// or is deploying again, is left alone.
constexpr std::string_view kMarkAfterJobSql = R"(
	UPDATE repos SET status = 'need_to_deploy', updated_at = $1
	WHERE id = $2 AND status IN ('deployed', 'err')
)";

// One statement: two jobs beginning at once get different tokens.
constexpr std::string_view kBeginSql = R"(
	UPDATE deploy_requests SET token = token + 1 WHERE repo_id = $1
	RETURNING kind, number, image, token
)";

// The token test spares a request stored after the job began. With Begin returning 5 and a Put
// raising it to 6, this deletes nothing.
constexpr std::string_view kFinishSql =
    "DELETE FROM deploy_requests WHERE repo_id = $1 AND token = $2";

constexpr std::string_view kTokenSql = "SELECT token FROM deploy_requests WHERE repo_id = $1";

// Removing and reading are one statement here, so a request is taken exactly once.
constexpr std::string_view kTakeSql =
    "DELETE FROM deploy_requests WHERE repo_id = $1 RETURNING kind, number, image";

constexpr std::string_view kWaitingSql = "SELECT 1 FROM deploy_requests WHERE repo_id = $1";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(Error::Wrap(fmt::format("failed to {} deploy request", operation), cause));
}

// Runs one of the mark statements (the time, then the id); true when the status was set.
Result<bool> mark(PgDatabase& pg, std::string_view sql, std::int64_t repo_id,
                  const Notice* notice = nullptr) {
  // One clock reading serves both the updated_at column and the notice, which must carry the same
  // stamp.
  const model::Time now = model::Time::Now();
  const std::string stamp = model::FormatStored(now);
  const Arg args[] = {stamp, repo_id};
  Result<PgResult> res = WriteNotified(pg, sql, args, notice, now, repo_id, stamp);
  if (!res) return fail("mark", res.error());
  return res->Affected() > 0;
}

}  // namespace

class PgDeployRequestStore final : public DeployRequestStore {
 public:
  explicit PgDeployRequestStore(PgDatabase& pg) : pg_(pg) {}
  model::Status Put(std::int64_t repo_id, const DeployRequest& request) const override;
  model::Status Restore(std::int64_t repo_id, const DeployRequest& request) const override;
  model::Result<bool> MarkNeedToDeploy(std::int64_t repo_id, const Notice* notice) const override;
  model::Result<bool> MarkPushed(std::int64_t repo_id, const Notice* notice) const override;
  model::Result<bool> MarkAfterJob(std::int64_t repo_id) const override;
  model::Result<std::optional<DeployRequest>> Begin(std::int64_t repo_id) const override;
  model::Result<bool> Finish(std::int64_t repo_id, const DeployRequest& begun,
                             bool keep) const override;
  model::Result<std::optional<DeployRequest>> Take(std::int64_t repo_id) const override;
  model::Result<bool> Waiting(std::int64_t repo_id) const override;

 private:
  PgDatabase& pg_;
};

Status PgDeployRequestStore::Put(std::int64_t repo_id, const DeployRequest& request) const {
  // Only a rollback names a number and an image. For other kinds both are bound empty, whatever
  // the request holds, so a replaced rollback leaves nothing of itself in the row.
  const bool rollback = request.kind == kRequestRollback;
  const Arg args[] = {repo_id, request.kind, rollback ? Arg(request.number) : Arg(),
                      rollback ? Arg(request.image) : Arg()};
  if (Result<PgResult> res = pg_.Write(kPutSql, args); !res) return fail("store", res.error());
  return {};
}

Status PgDeployRequestStore::Restore(std::int64_t repo_id, const DeployRequest& request) const {
  const bool rollback = request.kind == kRequestRollback;
  const Arg args[] = {repo_id, request.kind, rollback ? Arg(request.number) : Arg(),
                      rollback ? Arg(request.image) : Arg()};
  if (Result<PgResult> res = pg_.Write(kRestoreSql, args); !res) {
    return fail("restore", res.error());
  }
  return {};
}

Result<bool> PgDeployRequestStore::MarkNeedToDeploy(std::int64_t repo_id,
                                                    const Notice* notice) const {
  return mark(pg_, kMarkSql, repo_id, notice);
}

Result<bool> PgDeployRequestStore::MarkAfterJob(std::int64_t repo_id) const {
  return mark(pg_, kMarkAfterJobSql, repo_id);
}

// Raises the token and reads the request in one write. The row stays until Finish, so a job that
// dies midway does not lose it. No row gives an empty optional, not an error.
Result<std::optional<DeployRequest>> PgDeployRequestStore::Begin(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<PgResult> res = pg_.Write(kBeginSql, args);
  if (!res) return fail("begin", res.error());
  if (res->Rows() == 0) return std::optional<DeployRequest>{};
  DeployRequest request;
  request.kind = std::string(res->Text(0, 0));
  // NULL for anything but a rollback; request.number then keeps its default.
  if (!res->IsNull(0, 1)) {
    Result<std::int64_t> number = res->Int64(0, 1);
    if (!number) return fail("begin", number.error());
    request.number = *number;
  }
  request.image = std::string(res->Text(0, 2));  // empty for NULL
  Result<std::int64_t> token = res->Int64(0, 3);
  if (!token) return fail("begin", token.error());
  request.token = *token;
  return std::optional<DeployRequest>(std::move(request));
}

// Returns true when another request waits after this one. With `keep` the row is left, so an
// untouched request still has begun.token and gives false, while a Put since then gives a
// different token and true. `begun` must be what Begin returned, since Take sets no token.
Result<bool> PgDeployRequestStore::Finish(std::int64_t repo_id, const DeployRequest& begun,
                                          bool keep) const {
  if (!keep) {
    const Arg args[] = {repo_id, begun.token};
    if (Result<PgResult> res = pg_.Write(kFinishSql, args); !res) {
      return fail("finish", res.error());
    }
  }
  const Arg args[] = {repo_id};
  Result<PgResult> res = pg_.pool().Exec(kTokenSql, args);
  if (!res) return fail("finish", res.error());
  // The row was deleted above or taken by another caller, so nothing waits.
  if (res->Rows() == 0) return false;
  Result<std::int64_t> token = res->Int64(0, 0);
  if (!token) return fail("finish", token.error());
  return *token != begun.token;
}

Result<bool> PgDeployRequestStore::MarkPushed(std::int64_t repo_id, const Notice* notice) const {
  return mark(pg_, kMarkPushedSql, repo_id, notice);
}

// Hands the request over for good: unlike after Begin, nothing remains to finish, and the token is
// not filled in.
Result<std::optional<DeployRequest>> PgDeployRequestStore::Take(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<PgResult> res = pg_.Write(kTakeSql, args);
  if (!res) return fail("take", res.error());
  if (res->Rows() == 0) return std::optional<DeployRequest>{};
  DeployRequest request;
  request.kind = std::string(res->Text(0, 0));
  if (!res->IsNull(0, 1)) {
    Result<std::int64_t> number = res->Int64(0, 1);
    if (!number) return fail("take", number.error());
    request.number = *number;
  }
  request.image = std::string(res->Text(0, 2));  // empty for NULL
  return std::optional<DeployRequest>(std::move(request));
}

Result<bool> PgDeployRequestStore::Waiting(std::int64_t repo_id) const {
  const Arg args[] = {repo_id};
  Result<PgResult> res = pg_.pool().Exec(kWaitingSql, args);
  if (!res) return fail("read", res.error());
  return res->Rows() > 0;
}

std::unique_ptr<DeployRequestStore> NewPgDeployRequestStore(PgDatabase& pg) {
  return std::make_unique<PgDeployRequestStore>(pg);
}

}  // namespace korvane::db
