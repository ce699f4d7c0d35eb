#include "internal/db/deploy_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/db/repo_store.h"
#include "internal/db/sqlite.h"
#include "internal/db/store_cases.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

class DeployRequestStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<Database> db_ = std::make_unique<Database>(dir_ + "/korvane.db");
  DeployRequestStore store_{*db_};
  cases::Backend backend_{*db_, [this](const std::string& sql) { ASSERT_OK(db_->ExecBatch(sql)); }};
};

TEST_F(DeployRequestStoreTest, LaterRequestReplacesAndTakeEmptiesIt) {
  cases::DeployRequestLaterReplacesRestoreKeepsAndTakeEmpties(backend_);
}

TEST_F(DeployRequestStoreTest, MarkLeavesARunningJobAlone) {
  cases::DeployRequestMarkLeavesARunningJobAlone(backend_);
}

TEST_F(DeployRequestStoreTest, MarkPushedLeavesStoppedDeletedAndRunningAlone) {
  cases::DeployRequestMarkPushedLeavesStoppedDeletedAndRunningAlone(backend_);
}

TEST_F(DeployRequestStoreTest, BegunRequestStaysUntilItsJobEnds) {
  cases::DeployRequestBegunStaysUntilItsJobEnds(backend_);
}

// The requests survive the handle: a request made before a stop is there after a restart.
TEST_F(DeployRequestStoreTest, RequestOutlivesTheHandle) {
  const std::int64_t id = cases::Created(*db_, "u", "deploying").id;
  ASSERT_TRUE(store_.Put(id, {.kind = std::string(kRequestRedeploy)}));
  db_.reset();
  db_ = std::make_unique<Database>(dir_ + "/korvane.db");
  ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
  EXPECT_TRUE(DeployRequestStore(*db_).Waiting(id).value());
}

}  // namespace
}  // namespace korvane::db
