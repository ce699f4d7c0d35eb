// The job queue as the records show it, on each backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {

std::vector<std::string> Shown(const std::vector<QueueEntry>& entries) {
  std::vector<std::string> out;
  for (const QueueEntry& e : entries) {
    out.push_back(std::to_string(e.repo_id) + " " + e.kind + " " +
                  (e.running ? "running" : "waiting") + " " + e.instance.value_or("-") + " " +
                  e.user_id.value_or("-"));
  }
  return out;
}

TEST_P(StoreTest, QueueListsRunningThenWaitingInClaimOrder) {
  const Handle b = backend();
  const std::int64_t a = Created(b.db, "u1", "need_to_deploy").id;
  const std::int64_t done = Created(b.db, "u1", "deployed").id;
  const std::int64_t rolled = Created(b.db, "u2", "need_to_deploy").id;
  const std::int64_t restart = Created(b.db, "u2", "restarting").id;
  const std::int64_t failed = Created(b.db, "u1", "err").id;
  ASSERT_OK(b.db.DeployRequests().Put(
      rolled, {.kind = std::string(kRequestRollback), .number = 1, .image = "r/a:1f2e3d4"}));
  (void)done;
  (void)failed;
  const std::string u1 = " u1", u2 = " u2";
  std::vector<std::string> expected;
  if (ClaimStore* claims = b.db.Claims()) {
    // On a shared database the records an instance holds run, in the order taken.
    const std::int64_t ids[] = {rolled};
    ASSERT_OK(claims->ClaimIds("inst-a", ids, std::chrono::hours(1)));
    expected = {std::to_string(rolled) + " rollback running inst-a" + u2,
                std::to_string(a) + " build waiting -" + u1,
                std::to_string(restart) + " restart waiting -" + u2};
  } else {
    // In one process the record being deployed runs.
    model::Repo r = b.db.Repos().Get(rolled).value();
    r.status = "deploying";
    ASSERT_OK(b.db.Repos().Update(r));
    expected = {std::to_string(rolled) + " rollback running -" + u2,
                std::to_string(a) + " build waiting -" + u1,
                std::to_string(restart) + " restart waiting -" + u2};
  }
  model::Result<std::vector<QueueEntry>> all = b.db.Queue().List();
  ASSERT_OK(all);
  EXPECT_EQ(Shown(*all), expected);
  EXPECT_EQ(b.db.Queue().Length().value(), 3);
  for (const QueueEntry& e : *all) EXPECT_FALSE(e.since.empty());
  model::Result<std::vector<QueueEntry>> mine = b.db.Queue().List(std::string("u1"));
  ASSERT_OK(mine);
  EXPECT_EQ(Shown(*mine), std::vector<std::string>{expected[1]});
  model::Result<std::vector<QueueEntry>> none = b.db.Queue().List(std::string("nobody"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace korvane::db::storetest
