/*
 * Stores one commit, its hash and subject, per deployment, and reads a repository's commits back,
 * newest deployment first. Writes go through PgDatabase::Write and reads straight to the pool;
 * either way a failure comes back as an Error wrapped with the operation's name. The deployment
 * must exist before its commit is put.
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

// The repository comes from the deployment's own row, so a row is never recorded under
// another repository than its deployment's.
constexpr std::string_view kPutSql = R"(
INSERT INTO deployment_commits (deployment_id, repo_id, hash, subject)
SELECT id, repo_id, $1, $2 FROM deployments WHERE id = $3
ON CONFLICT (deployment_id) DO UPDATE SET hash = excluded.hash, subject = excluded.subject
)";

// The commit row has no number of its own, so the join supplies it for both the result and the
// order.
constexpr std::string_view kListSql = R"(
SELECT d.number, c.hash, c.subject FROM deployment_commits c
JOIN deployments d ON d.id = c.deployment_id
WHERE c.repo_id = $1 ORDER BY d.number DESC
)";

std::unexpected<Error> fail(std::string_view operation, const Error& cause) {
  return std::unexpected(
      Error::Wrap(fmt::format("failed to {} deployment commit", operation), cause));
}

class PgCommitStore final : public CommitStore {
 public:
  explicit PgCommitStore(PgDatabase& pg) : pg_(pg) {}

  Status Put(std::int64_t deployment_id, std::string_view hash,
             std::string_view subject) const override {
    const Arg args[] = {hash, subject, deployment_id};
    Result<PgResult> res = pg_.Write(kPutSql, args);
    if (!res) return fail("put", res.error());
    // The upsert counts a row whether it inserts or updates, so zero can only mean that the SELECT
    // found no deployment with this id.
    if (res->Affected() == 0) return fail("put", Error{"no rows affected, deployment not found"});
    return {};
  }

  Result<std::vector<DeploymentCommit>> List(std::int64_t repo_id) const override {
    const Arg args[] = {repo_id};
    Result<PgResult> rows = pg_.pool().Exec(kListSql, args);
    if (!rows) return fail("list", rows.error());
    std::vector<DeploymentCommit> out;
    out.reserve(static_cast<std::size_t>(rows->Rows()));
    for (int i = 0; i < rows->Rows(); ++i) {
      Result<std::int64_t> number = rows->Int64(i, 0);
      // One unreadable number fails the whole list; no partial result is returned.
      if (!number) return fail("list", number.error());
      out.push_back({.number = *number,
                     .hash = std::string(rows->Text(i, 1)),
                     .subject = std::string(rows->Text(i, 2))});
    }
    return out;
  }

 private:
  PgDatabase& pg_;
};

}  // namespace

std::unique_ptr<CommitStore> NewPgCommitStore(PgDatabase& pg) {
  return std::make_unique<PgCommitStore>(pg);
}

}  // namespace korvane::db
