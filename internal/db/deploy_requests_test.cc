#include "internal/db/deploy_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/db/repo_store.h"
#include "internal/db/sqlite.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

class DeployRequestStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  std::int64_t record(std::string status) {
    model::Repo r{
        .repo_url = "https://h/a.git", .status = std::move(status), .user_id = "u", .type = "go"};
    EXPECT_TRUE(RepoStore(*db_).Create(r));
    return r.id;
  }
  std::string status(std::int64_t id) { return RepoStore(*db_).Get(id).value().status; }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<Database> db_ = std::make_unique<Database>(dir_ + "/korvane.db");
  DeployRequestStore store_{*db_};
};

TEST_F(DeployRequestStoreTest, LaterRequestReplacesAndTakeEmptiesIt) {
  const std::int64_t id = record("deployed");
  ASSERT_TRUE(store_.Put(id, {.kind = std::string(kRequestRedeploy)}));
  ASSERT_TRUE(store_.Put(id, {.kind = std::string(kRequestRedeploy)}));
  ASSERT_TRUE(
      store_.Put(id, {.kind = std::string(kRequestRollback), .number = 3, .image = "r/a:1f2e3d4"}));
  EXPECT_TRUE(store_.Waiting(id).value());
  EXPECT_FALSE(store_.Waiting(id + 1).value());
  const std::optional<DeployRequest> taken = store_.Take(id).value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->kind, "rollback");
  EXPECT_EQ(taken->number, 3);
  EXPECT_EQ(taken->image, "r/a:1f2e3d4");
  // One row, taken once.
  EXPECT_EQ(store_.Take(id).value(), std::nullopt);
  EXPECT_FALSE(store_.Waiting(id).value());
  // A redeploy after a rollback drops the rollback's number and image.
  ASSERT_TRUE(
      store_.Put(id, {.kind = std::string(kRequestRollback), .number = 3, .image = "r/a:1f2e3d4"}));
  ASSERT_TRUE(store_.Put(id, {.kind = std::string(kRequestRedeploy)}));
  const std::optional<DeployRequest> redeploy = store_.Take(id).value();
  ASSERT_TRUE(redeploy.has_value());
  EXPECT_EQ(redeploy->kind, "redeploy");
  EXPECT_EQ(redeploy->number, 0);
  EXPECT_EQ(redeploy->image, "");
}

TEST_F(DeployRequestStoreTest, MarkLeavesARunningJobAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"deployed", "need_to_deploy"}, {"err", "need_to_deploy"},
      {"stopped", "need_to_deploy"},  {"need_to_deploy", "need_to_deploy"},
      {"deploying", "deploying"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    const std::int64_t id = record(before);
    const bool changed = store_.MarkNeedToDeploy(id).value();
    EXPECT_EQ(changed, before != "deploying");
    EXPECT_EQ(status(id), after);
  }
  EXPECT_FALSE(store_.MarkNeedToDeploy(987654).value());
}

// The requests survive the handle: a request made before a stop is there after a restart.
TEST_F(DeployRequestStoreTest, RequestOutlivesTheHandle) {
  const std::int64_t id = record("deploying");
  ASSERT_TRUE(store_.Put(id, {.kind = std::string(kRequestRedeploy)}));
  db_.reset();
  db_ = std::make_unique<Database>(dir_ + "/korvane.db");
  ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
  EXPECT_TRUE(DeployRequestStore(*db_).Waiting(id).value());
}

}  // namespace
}  // namespace korvane::db
