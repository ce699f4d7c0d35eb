// The commit recorded per deployment, on each backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {
namespace {

// Checks that a commit recorded for a deployment is listed with that deployment's number, is
// replaced by a later record for the same row, and disappears once the row is deleted. Opened
// creates the deployment rows whose ids the commits are stored under, and Shown turns a
// repository's listing into "number hash subject" strings, so order and content are compared in
// one step. A failed listing is reported as a test failure and then reads as empty.
std::vector<std::string> Shown(Database& db, std::int64_t repo_id) {
  model::Result<std::vector<DeploymentCommit>> rows = db.Commits().List(repo_id);
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<std::string> out;
  if (rows) {
    for (const DeploymentCommit& c : *rows) {
      out.push_back(std::to_string(c.number) + " " + c.hash + " " + c.subject);
    }
  }
  return out;
}

// Open takes the struct by reference and fills it in; the returned copy carries the id that Put
// needs.
Deployment Opened(Database& db, std::int64_t repo_id) {
  Deployment d{.repo_id = repo_id};
  model::Status s = db.Deployments().Open(d);
  EXPECT_TRUE(s) << s.error().message;
  return d;
}

TEST_P(StoreTest, CommitsAreKeptPerDeploymentAndGoWithPrunedRows) {
  const Handle b = backend();
  const std::int64_t repo = Created(b.db, "u1").id;
  const std::int64_t other = Created(b.db, "u2").id;
  const Deployment first = Opened(b.db, repo);
  const Deployment second = Opened(b.db, repo);
  const Deployment third = Opened(b.db, repo);
  const Deployment elsewhere = Opened(b.db, other);
  const std::string a(40, 'a'), c(40, 'c'), e(40, 'e');
  ASSERT_OK(b.db.Commits().Put(first.id, a, "First \"one\" <b>"));
  ASSERT_OK(b.db.Commits().Put(third.id, std::string(40, 'b'), "wrong"));
  // A second attempt of the same row records what it cloned instead.
  ASSERT_OK(b.db.Commits().Put(third.id, c, "Änderung 🚀 & more"));
  ASSERT_OK(b.db.Commits().Put(elsewhere.id, e, "elsewhere"));
  (void)second;  // no commit: not listed
  EXPECT_EQ(Shown(b.db, repo), (std::vector<std::string>{"3 " + c + " Änderung 🚀 & more",
                                                         "1 " + a + " First \"one\" <b>"}));
  EXPECT_EQ(Shown(b.db, other), std::vector<std::string>{"1 " + e + " elsewhere"});

  // Keeping one row leaves #3, so #1 is deleted and its commit must leave the listing with it.
  ASSERT_OK(b.db.Deployments().Prune(repo, 1));
  EXPECT_EQ(Shown(b.db, repo), std::vector<std::string>{"3 " + c + " Änderung 🚀 & more"});
  // The pruned rows' commits are gone from the table itself, not only from the listing.
  b.exec("DELETE FROM deployments WHERE id = " + std::to_string(third.id));
  // The row comes back under the same id. Had the delete left the commit behind, it would attach
  // to this row and be listed again.
  b.exec("INSERT INTO deployments (id, repo_id, number, kind, state, started_at) VALUES (" +
         std::to_string(third.id) + ", " + std::to_string(repo) +
         ", 3, 'build', 'running', '2027-01-01 00:00:00.000000000+00:00')");
  EXPECT_TRUE(Shown(b.db, repo).empty());
  EXPECT_EQ(Shown(b.db, other).size(), 1U);
}

TEST_P(StoreTest, CommitOfAMissingDeploymentIsRefused) {
  const Handle b = backend();
  // No deployment has this id, so the write has to fail instead of storing a commit that belongs
  // to nothing.
  model::Status s = b.db.Commits().Put(987654, std::string(40, 'a'), "s");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to put deployment commit: no rows affected, deployment not found");
  EXPECT_TRUE(Shown(b.db, 1).empty());
}

}  // namespace
}  // namespace korvane::db::storetest
