// The shared store cases of app settings, their domains and their cluster actions, on each
// backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {
using namespace std::chrono_literals;
using model::AppSettings;

namespace {
model::Time later(model::Time t, std::int64_t seconds) {
  t.unix_seconds += seconds;
  return t;
}
}  // namespace

TEST_P(StoreTest, AppSettingsDefaultUntilPutThenReadBackWhole) {
  const Handle b = backend();
  AppSettingsStore& store = b.db.AppSettings();
  const std::int64_t id = Created(b.db, "u").id;
  model::Result<AppSettings> none = store.Get(id);
  ASSERT_OK(none);
  EXPECT_EQ(*none, AppSettings{});
  const AppSettings full{.replicas = 0,
                         .resources = {.cpu_request = "0.5",
                                       .memory_request = "1.5Gi",
                                       .cpu_limit = "1",
                                       .memory_limit = "2Gi"},
                         .health = model::HealthCheck{.path = "/ready?x=1",
                                                      .port = 9000,
                                                      .initial_delay = 4,
                                                      .period = 7,
                                                      .timeout = 2,
                                                      .failure_threshold = 5},
                         .domains = {"www.shop.example.com", "shop.example.com"},  // order kept
                         .tls = true};
  ASSERT_OK(store.Put(id, full));
  model::Result<AppSettings> got = store.Get(id);
  ASSERT_OK(got);
  EXPECT_EQ(*got, full);
  // A check without its own port, and back to no check and no domains.
  AppSettings less = full;
  less.health->port.reset();
  ASSERT_OK(store.Put(id, less));
  EXPECT_EQ(store.Get(id).value(), less);
  ASSERT_OK(store.Put(id, AppSettings{}));
  EXPECT_EQ(store.Get(id).value(), AppSettings{});
}

TEST_P(StoreTest, AppDomainsBelongToOneLiveAppAtATime) {
  const Handle b = backend();
  AppSettingsStore& store = b.db.AppSettings();
  const std::int64_t a = Created(b.db, "u").id;
  const std::int64_t c = Created(b.db, "u").id;
  ASSERT_OK(store.Put(a, {.domains = {"shop.example.com", "a.example.com"}}));
  // Another app asking for one of them changes nothing of its own, names included.
  ASSERT_OK(store.Put(c, {.domains = {"c.example.com"}}));
  const model::Status taken =
      store.Put(c, {.replicas = 3, .domains = {"new.example.com", "shop.example.com"}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, model::ErrorKind::kConflict);
  EXPECT_EQ(taken.error().message, "domain shop.example.com is used by another app");
  EXPECT_EQ(store.Get(c).value(), (AppSettings{.domains = {"c.example.com"}}));
  // The name the failed call took first is free again; the name c dropped is too.
  ASSERT_OK(store.Put(a, {.domains = {"shop.example.com", "new.example.com"}}));
  ASSERT_OK(store.Put(c, {.domains = {"a.example.com"}}));
  // A deleted app's names are free to take.
  model::Repo gone = b.db.Repos().Get(a).value();
  gone.status = "deleted";
  ASSERT_OK(b.db.Repos().Update(gone));
  ASSERT_OK(store.Put(c, {.domains = {"shop.example.com", "a.example.com"}}));
}

TEST_P(StoreTest, AppActionsMergeComeDueWhenDeployedAndRetry) {
  const Handle b = backend();
  AppSettingsStore& store = b.db.AppSettings();
  model::Repo repo = Created(b.db, "u", "stopped");
  const model::Time now = model::Time::Now();
  EXPECT_EQ(store.Action(repo.id).value(), std::nullopt);
  ASSERT_OK(store.Request(repo.id, kAppActionScale));
  ASSERT_OK(store.Request(repo.id, kAppActionApply));
  ASSERT_OK(store.Request(repo.id, kAppActionScale));  // an apply waiting stays an apply
  std::optional<AppAction> action = store.Action(repo.id).value();
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, kAppActionApply);
  EXPECT_EQ(action->generation, 3);
  // Due only once the record runs with an image.
  EXPECT_TRUE(store.Due(now).value().empty());
  repo.status = "deployed";
  ASSERT_OK(b.db.Repos().Update(repo));
  EXPECT_TRUE(store.Due(now).value().empty());  // no image yet
  repo.image_tag = "korvane/app-1:latest";
  ASSERT_OK(b.db.Repos().Update(repo));
  EXPECT_EQ(store.Due(now).value(), std::vector<std::int64_t>{repo.id});
  // A failure waits for its retry time.
  EXPECT_EQ(store.Failed(repo.id, 3, "boom", 60s, now).value(), 1);
  EXPECT_EQ(store.Failed(repo.id, 3, "boom", 60s, now).value(), 2);
  EXPECT_TRUE(store.Due(now).value().empty());
  EXPECT_EQ(store.Due(later(now, 61)).value(), std::vector<std::int64_t>{repo.id});
  // Finishing an older generation leaves the newer request; its own removes it.
  ASSERT_OK(store.Request(repo.id, kAppActionScale));
  EXPECT_EQ(store.Due(now).value(), std::vector<std::int64_t>{repo.id});  // wait is over
  ASSERT_OK(store.Done(repo.id, 3));
  action = store.Action(repo.id).value();
  ASSERT_TRUE(action);
  EXPECT_EQ(action->generation, 4);
  EXPECT_EQ(action->attempts, 0);
  ASSERT_OK(store.Done(repo.id, 4));
  EXPECT_EQ(store.Action(repo.id).value(), std::nullopt);
  ASSERT_OK(store.Request(repo.id, kAppActionScale));
  EXPECT_EQ(store.Action(repo.id).value()->kind, kAppActionScale);
}

}  // namespace korvane::db::storetest
