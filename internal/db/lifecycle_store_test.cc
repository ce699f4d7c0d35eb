#include "internal/db/lifecycle_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/repo_store.h"
#include "internal/db/sqlite.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;

class LifecycleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  std::int64_t Repo(std::string_view status) {
    model::Repo repo{.repo_url = "https://example.com/app.git",
                     .status = std::string(status),
                     .user_id = "u1",
                     .type = "nodejs"};
    model::Status s = repos_.Create(repo);
    EXPECT_TRUE(s) << s.error().message;
    return repo.id;
  }

  std::vector<std::int64_t> Pending(model::Time now = model::Time::Now()) {
    model::Result<std::vector<std::int64_t>> ids = store_.Pending(now);
    EXPECT_TRUE(ids) << ids.error().message;
    return ids.value_or(std::vector<std::int64_t>{});
  }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<Database> db_ = std::make_unique<Database>(dir_ + "/korvane.db");
  RepoStore repos_{*db_};
  LifecycleStore store_{*db_};
};

// Which statuses ask for work, given what was last applied.
TEST_F(LifecycleStoreTest, PendingFollowsStatusAndApplied) {
  struct Case {
    std::string_view status;
    std::optional<std::string_view> applied;
    bool pending;
  };
  const Case cases[] = {
      {"need_to_deploy", std::nullopt, false},
      {"deploying", std::nullopt, false},
      {"deployed", std::nullopt, false},
      {"err", std::nullopt, false},
      {"stopped", std::nullopt, true},
      {"stopped", kAppliedRunning, true},
      {"stopped", kAppliedScaledToZero, false},
      {"restarting", std::nullopt, true},
      {"restarting", kAppliedRunning, true},  // each restart request is new work
      {"restarting", kAppliedScaledToZero, true},
      {"deleted", std::nullopt, true},
      {"deleted", kAppliedScaledToZero, true},
      {"deleted", kAppliedDeleted, false},
  };
  std::vector<std::int64_t> want;
  for (const Case& c : cases) {
    const std::int64_t id = Repo(c.status);
    if (c.applied) ASSERT_OK(store_.Applied(id, *c.applied));
    if (c.pending) want.push_back(id);
  }
  EXPECT_EQ(Pending(), want);
}

TEST_F(LifecycleStoreTest, FailureWaitsForItsRetryTimeOnlyForTheSameStatus) {
  const std::int64_t id = Repo("stopped");
  const model::Time t0 = model::Time::Now();
  model::Result<std::int64_t> first = store_.Failed(id, "stopped", "exit status 1", 300s, t0);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
  EXPECT_TRUE(Pending(t0).empty());
  model::Time later = t0;
  later.unix_seconds += 299;
  EXPECT_TRUE(Pending(later).empty());
  later.unix_seconds += 1;
  EXPECT_EQ(Pending(later), std::vector<std::int64_t>{id});

  model::Result<std::int64_t> second = store_.Failed(id, "stopped", "exit status 2", 300s, later);
  ASSERT_OK(second);
  EXPECT_EQ(*second, 2);
  model::Result<std::optional<LifecycleRow>> row = store_.Get(id);
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->wanted, "stopped");
  EXPECT_EQ((*row)->last_error, "exit status 2");
  EXPECT_FALSE((*row)->applied.has_value());

  // The client changed its mind: the new status does not wait for the old backoff.
  model::Result<model::Repo> repo = repos_.Get(id);
  ASSERT_OK(repo);
  repo->status = "deleted";
  ASSERT_OK(repos_.Update(*repo));
  EXPECT_EQ(Pending(later), std::vector<std::int64_t>{id});
  model::Result<std::int64_t> other = store_.Failed(id, "deleted", "boom", 300s, later);
  ASSERT_OK(other);
  EXPECT_EQ(*other, 1);

  // Success clears the attempt.
  ASSERT_OK(store_.Applied(id, kAppliedDeleted));
  row = store_.Get(id);
  ASSERT_OK(row);
  EXPECT_EQ((*row)->applied, "deleted");
  EXPECT_FALSE((*row)->wanted.has_value());
  EXPECT_EQ((*row)->attempts, 0);
  EXPECT_FALSE((*row)->last_error.has_value());
  EXPECT_TRUE(Pending(later).empty());
}

TEST_F(LifecycleStoreTest, HugeRetryDelayDoesNotWrap) {
  const std::int64_t id = Repo("stopped");
  ASSERT_OK(store_.Failed(id, "stopped", "x", std::chrono::nanoseconds::max(), model::Time::Now()));
  model::Time far = model::Time::Now();
  far.unix_seconds += 100L * 365 * 24 * 3600;
  EXPECT_TRUE(Pending(far).empty());
}

TEST_F(LifecycleStoreTest, ConditionalUpdateWritesOnlyWhileTheStatusIsUnchanged) {
  const std::int64_t id = Repo("deploying");
  model::Result<model::Repo> repo = repos_.Get(id);
  ASSERT_OK(repo);
  model::Repo client = *repo;
  client.status = "stopped";
  ASSERT_OK(repos_.Update(client));

  model::Repo job = *repo;
  job.status = "deployed";
  model::Result<bool> written = store_.UpdateRepoIfStatus(job, "deploying");
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
  model::Result<model::Repo> stored = repos_.Get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->status, "stopped");

  written = store_.UpdateRepoIfStatus(job, "stopped");
  ASSERT_OK(written);
  EXPECT_TRUE(*written);
  stored = repos_.Get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->status, "deployed");

  model::Repo gone = job;
  gone.id = id + 1000;
  written = store_.UpdateRepoIfStatus(gone, "deployed");
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
}

TEST_F(LifecycleStoreTest, ErrorsNameTheOperation) {
  db_->Close();
  model::Result<std::vector<std::int64_t>> ids = store_.Pending(model::Time::Now());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message, "failed to list lifecycle: sql: database is closed");
  model::Status s = store_.Applied(1, kAppliedRunning);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to record lifecycle: sql: database is closed");
}

}  // namespace
}  // namespace korvane::db
