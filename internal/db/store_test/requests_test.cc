// The shared store cases of deploy requests and push webhooks, on each backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/db/hook_secrets.h"
#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {
using namespace std::chrono_literals;
using model::Repo;
using model::Time;

TEST_P(StoreTest, DeployRequestLaterReplacesRestoreKeepsAndTakeEmpties) {
  const Handle b = backend();
  DeployRequestStore& store = b.db.DeployRequests();
  const std::int64_t id = Created(b.db, "u", "deployed").id;
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  ASSERT_OK(
      store.Put(id, {.kind = std::string(kRequestRollback), .number = 3, .image = "r/a:1f2e3d4"}));
  EXPECT_TRUE(store.Waiting(id).value());
  EXPECT_FALSE(store.Waiting(id + 1).value());
  // A restore does not replace a newer request.
  ASSERT_OK(store.Restore(id, {.kind = std::string(kRequestRedeploy)}));
  std::optional<DeployRequest> taken = store.Take(id).value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->kind, "rollback");
  EXPECT_EQ(taken->number, 3);
  EXPECT_EQ(taken->image, "r/a:1f2e3d4");
  EXPECT_EQ(store.Take(id).value(), std::nullopt);  // one row, taken once
  EXPECT_FALSE(store.Waiting(id).value());

  // A request that could not be carried out comes back while no newer one waits.
  ASSERT_OK(store.Restore(id, *taken));
  taken = store.Take(id).value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->number, 3);

  // A redeploy after a rollback drops the rollback's number and image.
  ASSERT_OK(
      store.Put(id, {.kind = std::string(kRequestRollback), .number = 3, .image = "r/a:1f2e3d4"}));
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  taken = store.Take(id).value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->kind, "redeploy");
  EXPECT_EQ(taken->number, 0);
  EXPECT_EQ(taken->image, "");
}

TEST_P(StoreTest, DeployRequestMarkLeavesARunningJobAlone) {
  const Handle b = backend();
  DeployRequestStore& store = b.db.DeployRequests();
  // Before; after a handler's mark; after a job's mark at its end.
  struct Case {
    std::string before, marked, after_job;
  };
  const Case cases[] = {
      {"deployed", "need_to_deploy", "need_to_deploy"},
      {"err", "need_to_deploy", "need_to_deploy"},
      {"stopped", "need_to_deploy", "stopped"},
      {"need_to_deploy", "need_to_deploy", "need_to_deploy"},
      {"deploying", "deploying", "deploying"},
      {"restarting", "need_to_deploy", "restarting"},
      {"deleted", "deleted", "deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const std::int64_t id = Created(b.db, "u", c.before).id;
    EXPECT_EQ(store.MarkAfterJob(id).value(), c.after_job != c.before);
    EXPECT_EQ(b.db.Repos().Get(id)->status, c.after_job);
    const std::int64_t other = Created(b.db, "u", c.before).id;
    EXPECT_EQ(store.MarkNeedToDeploy(other).value(),
              c.before != "deploying" && c.before != "deleted");
    EXPECT_EQ(b.db.Repos().Get(other)->status, c.marked);
  }
  EXPECT_FALSE(store.MarkNeedToDeploy(987654).value());
  EXPECT_FALSE(store.MarkAfterJob(987654).value());
}

TEST_P(StoreTest, DeployRequestBegunStaysUntilItsJobEnds) {
  const Handle b = backend();
  DeployRequestStore& store = b.db.DeployRequests();
  const std::int64_t id = Created(b.db, "u", "deploying").id;
  const DeployRequest rollback{
      .kind = std::string(kRequestRollback), .number = 1, .image = "r/a:1f2e3d4"};
  EXPECT_EQ(store.Begin(id).value(), std::nullopt);
  ASSERT_OK(store.Put(id, rollback));

  // A job begins it and dies (a crash, a lost lease): the next job gets the same rollback.
  std::optional<DeployRequest> first = store.Begin(id).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, "rollback");
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->image, "r/a:1f2e3d4");
  EXPECT_TRUE(store.Waiting(id).value());
  std::optional<DeployRequest> second = store.Begin(id).value();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, "rollback");
  EXPECT_EQ(second->image, "r/a:1f2e3d4");
  EXPECT_NE(second->token, first->token);
  // The first holder ending late leaves the second's row alone.
  EXPECT_TRUE(store.Finish(id, *first, false).value());
  EXPECT_TRUE(store.Waiting(id).value());
  // A failed rollback is kept, and no other request waits.
  EXPECT_FALSE(store.Finish(id, *second, true).value());
  std::optional<DeployRequest> third = store.Begin(id).value();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->number, 1);

  // A request made while the job runs outlives the job's end, kept or not.
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  EXPECT_TRUE(store.Finish(id, *third, true).value());
  std::optional<DeployRequest> newer = store.Begin(id).value();
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->kind, "redeploy");
  ASSERT_OK(store.Put(id, rollback));
  EXPECT_TRUE(store.Finish(id, *newer, false).value());
  EXPECT_EQ(store.Begin(id).value()->kind, "rollback");

  // Done: the row goes.
  std::optional<DeployRequest> last = store.Begin(id).value();
  EXPECT_FALSE(store.Finish(id, *last, false).value());
  EXPECT_FALSE(store.Waiting(id).value());
}

TEST_P(StoreTest, DeployRequestMarkPushedLeavesStoppedDeletedAndRunningAlone) {
  const Handle b = backend();
  DeployRequestStore& store = b.db.DeployRequests();
  const std::pair<std::string, std::string> cases[] = {
      {"deployed", "need_to_deploy"},
      {"err", "need_to_deploy"},
      {"need_to_deploy", "need_to_deploy"},
      {"restarting", "need_to_deploy"},
      {"deploying", "deploying"},
      {"stopped", "stopped"},
      {"deleted", "deleted"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    const std::int64_t id = Created(b.db, "u", before).id;
    EXPECT_EQ(store.MarkPushed(id).value(), after == "need_to_deploy");
    EXPECT_EQ(b.db.Repos().Get(id)->status, after);
  }
  EXPECT_FALSE(store.MarkPushed(987654).value());
}

// Secrets with `key` as the sealing key (empty: stored as is).
namespace {

void secretsOnePerRepositoryMadeOnceAndRotated(const Handle& b, const std::string& key) {
  HookStore& store = b.db.Hooks();
  const std::int64_t a = Created(b.db, "u").id;
  const std::int64_t other = Created(b.db, "u").id;
  EXPECT_EQ(store.Secret(a, key).value(), std::nullopt);

  const std::string first = store.SecretOrNew(a, key).value();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(store.SecretOrNew(a, key).value(), first);
  EXPECT_EQ(store.Secret(a, key).value(), first);
  EXPECT_NE(store.SecretOrNew(other, key).value(), first);

  const std::string second = store.Rotate(a, key).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(store.Secret(a, key).value(), second);
  EXPECT_EQ(store.SecretOrNew(a, key).value(), second);

  if (!key.empty()) {
    // Sealed: without the key, or under another, it does not open.
    const model::Result<std::optional<std::string>> keyless = store.Secret(a, "");
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message,
              "failed to read hook secret: the secret is sealed and HOOK_SECRETS_KEY is not set");
    const model::Result<std::optional<std::string>> wrong = store.Secret(a, key + "x");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(
        wrong.error().message.starts_with("failed to read hook secret: the sealed secret "
                                          "does not open"))
        << wrong.error().message;
  }

  // Callers asking at once for a repository's first secret all get the one stored.
  const std::int64_t fresh = Created(b.db, "u").id;
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (std::string& out : got) {
    threads.emplace_back([&, fresh] { out = b.db.Hooks().SecretOrNew(fresh, key).value_or(""); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], store.Secret(fresh, key).value());
}

}  // namespace

TEST_P(StoreTest, HookSecretsOnePerRepositoryMadeOnceAndRotated) {
  for (const std::string key : {"", "sealing key"}) {
    SCOPED_TRACE(key);
    secretsOnePerRepositoryMadeOnceAndRotated(backend(), key);
  }
}

TEST_P(StoreTest, HookDeliveriesRememberedForADayPerRepositoryAndBounded) {
  const Handle b = backend();
  const std::unique_ptr<HookStore> kept = b.db.NewHookStore(3);
  HookStore& store = *kept;
  const std::int64_t day = 24 * 60 * 60;
  const std::int64_t now = 1'700'000'000;
  const std::int64_t a = Created(b.db, "u").id;
  const std::int64_t other = Created(b.db, "u").id;
  EXPECT_TRUE(store.FirstDelivery(a, "d-1", now).value());
  EXPECT_FALSE(store.FirstDelivery(a, "d-1", now + 5).value());
  EXPECT_TRUE(store.FirstDelivery(other, "d-1", now + 5).value());  // per repository
  EXPECT_FALSE(store.FirstDelivery(a, "d-1", now + day).value());
  // A day later it is forgotten: the id counts as new once more.
  EXPECT_TRUE(store.FirstDelivery(a, "d-1", now + day + 1).value());

  // A delivery that could not be carried out is forgotten at once.
  EXPECT_TRUE(store.FirstDelivery(a, "d-2", now + day + 2).value());
  ASSERT_TRUE(store.ForgetDelivery(a, "d-2"));
  EXPECT_TRUE(store.FirstDelivery(a, "d-2", now + day + 3).value());

  // Beyond the bound the oldest go first; ids of any length are kept by their digest.
  const std::int64_t c = Created(b.db, "u").id;
  const std::string long_id(10000, 'z');
  const std::string ids[] = {"c-1", "c-2", "c-3", long_id};
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_TRUE(store.FirstDelivery(c, ids[i], now + static_cast<std::int64_t>(i)).value());
  }
  EXPECT_FALSE(store.FirstDelivery(c, long_id, now + 10).value());
  EXPECT_TRUE(store.FirstDelivery(c, "c-1", now + 11).value());  // forgotten: the oldest
  EXPECT_FALSE(store.FirstDelivery(c, "c-3", now + 12).value());
  EXPECT_FALSE(store.FirstDelivery(a, "d-2", now + day + 13).value());  // other repositories kept
}

}  // namespace korvane::db::storetest
