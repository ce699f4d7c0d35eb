// The stores on a real PostgreSQL server: what only PostgreSQL shows (two handles, its error
// texts, its indexes). The cases both backends share are the suite in internal/db/store_test.

#include "internal/db/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/hook_secrets.h"
#include "internal/db/postgres/database.h"
#include "internal/db/postgres/pg.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using model::Repo;
using model::Time;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo_.empty()) << "no PostgreSQL database for the test";
    db_ = std::make_unique<PostgresDatabase>(conninfo_, 4);
    ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
  }

  // Runs SQL beside the stores, for planting values and reading what was stored.
  PgResult Sql(std::string_view sql, std::span<const Arg> args = {}) {
    model::Result<PgResult> res = db_->pg().pool().Exec(sql, args);
    EXPECT_TRUE(res) << sql << ": " << res.error().message;
    return res ? std::move(*res) : PgResult();
  }

  std::string conninfo_;
  std::unique_ptr<PostgresDatabase> db_;
};

TEST_F(PgStoreTest, RefusedTextFailsItsWriteAndLeavesTheRecord) {
  // A text the database refuses fails its write with the server's message and leaves the
  // record as it was.
  Repo bad{.repo_url = "u", .status = "s", .user_id = "\xff", .type = "t"};
  model::Status s = db_->Repos().Create(bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("failed to create repo: invalid byte sequence"))
      << s.error().message;
  EXPECT_EQ(bad.id, 0);
}

class PgDeploymentStoreTest : public PgStoreTest {
 protected:
  std::vector<std::int64_t> Numbers(std::int64_t repo_id) {
    model::Result<std::vector<Deployment>> rows = db_->Deployments().List(repo_id);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::int64_t> numbers;
    if (rows) {
      for (const Deployment& d : *rows) numbers.push_back(d.number);
    }
    return numbers;
  }
};

// Two handles (two instances) opening deployments of one repository at the same moment:
// every open succeeds and the numbers are 1..n without a gap or a repeat.
TEST_F(PgDeploymentStoreTest, ConcurrentOpensFromTwoHandlesNumberWithoutClash) {
  std::unique_ptr<Database> other = OpenPostgres(conninfo_, 4);
  constexpr int kThreadsPerHandle = 8;
  constexpr int kOpensPerThread = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::int64_t>> numbers(2 * kThreadsPerHandle);
  std::vector<std::string> errors(numbers.size());
  std::atomic<bool> go{false};
  for (std::size_t t = 0; t < numbers.size(); ++t) {
    Database& db = t % 2 == 0 ? *db_ : *other;
    threads.emplace_back([&, t, &store = db.Deployments()] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kOpensPerThread; ++i) {
        Deployment d{.repo_id = 5};
        if (model::Status s = store.Open(d); !s) {
          errors[t] = s.error().message;
          return;
        }
        numbers[t].push_back(d.number);
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  std::set<std::int64_t> seen;
  for (std::size_t t = 0; t < numbers.size(); ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    // Each caller's own numbers rise.
    EXPECT_TRUE(std::is_sorted(numbers[t].begin(), numbers[t].end()));
    seen.insert(numbers[t].begin(), numbers[t].end());
  }
  const std::int64_t total = 2 * kThreadsPerHandle * kOpensPerThread;
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), total);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), total);
  EXPECT_EQ(Numbers(5).size(), static_cast<std::size_t>(total));
}

TEST_F(PgStoreTest, SealedSecretIsNotInTheTable) {
  // Sealed, the stored row does not hold the secret.
  const std::int64_t id = storetest::Created(*db_, "u").id;
  const std::string secret = db_->Hooks().SecretOrNew(id, "sealing key").value();
  const Arg args[] = {id};
  const PgResult row = Sql("SELECT secret FROM hook_secrets WHERE repo_id = $1", args);
  ASSERT_EQ(row.Rows(), 1);
  EXPECT_TRUE(row.Text(0, 0).starts_with("sealed:"));
  EXPECT_EQ(row.Text(0, 0).find(secret), std::string_view::npos);
}

TEST_F(PgStoreTest, OneDeliveryAtTwoInstancesIsCarriedOutOnce) {
  // Two handles (two instances) given the same delivery at once: exactly one carries it out.
  std::unique_ptr<Database> second = OpenPostgres(conninfo_, 4);
  const std::int64_t id = storetest::Created(*db_, "u").id;
  for (int round = 0; round < 10; ++round) {
    const std::string delivery = "race-" + std::to_string(round);
    std::atomic<int> first{0};
    std::thread other([&] {
      if (second->Hooks().FirstDelivery(id, delivery, 1'700'000'000).value_or(false)) ++first;
    });
    if (db_->Hooks().FirstDelivery(id, delivery, 1'700'000'000).value_or(false)) ++first;
    other.join();
    EXPECT_EQ(first.load(), 1) << delivery;
  }
}

// Many takers of one request: exactly one gets it.
TEST_F(PgStoreTest, DeployRequestIsTakenOnce) {
  std::unique_ptr<Database> other = OpenPostgres(conninfo_, 4);
  for (int round = 0; round < 20; ++round) {
    ASSERT_OK(db_->DeployRequests().Put(round, {.kind = std::string(kRequestRedeploy)}));
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 6; ++t) {
      takers.emplace_back([&, t] {
        model::Result<std::optional<DeployRequest>> r =
            (t % 2 ? db_->DeployRequests() : other->DeployRequests()).Take(round);
        EXPECT_TRUE(r) << r.error().message;
        if (r && r->has_value()) ++got;
      });
    }
    for (std::thread& t : takers) t.join();
    EXPECT_EQ(got.load(), 1) << "round " << round;
  }
}

TEST_F(PgStoreTest, ClosedHandleFailsEachStoreWithItsOperation) {
  db_->Close();
  Repo r{.user_id = "u"};
  EXPECT_EQ(db_->Repos().Create(r).error().message,
            "failed to create repo: sql: database is closed");
  EXPECT_EQ(db_->Repos().Get(1).error().message, "failed to get repo: sql: database is closed");
  Deployment d{.repo_id = 1};
  EXPECT_EQ(db_->Deployments().Open(d).error().message,
            "failed to open deployment: sql: database is closed");
  EXPECT_EQ(db_->Deployments().List(1).error().message,
            "failed to list deployment: sql: database is closed");
  EXPECT_EQ(db_->Lifecycle().Pending(Time::Now()).error().message,
            "failed to list lifecycle: sql: database is closed");
  EXPECT_EQ(db_->Lifecycle().Applied(1, kAppliedRunning).error().message,
            "failed to record lifecycle: sql: database is closed");
  EXPECT_EQ(db_->DeployRequests().Take(1).error().message,
            "failed to take deploy request: sql: database is closed");
}

}  // namespace
}  // namespace korvane::db
