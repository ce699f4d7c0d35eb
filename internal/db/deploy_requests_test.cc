#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/db/sqlite/database.h"
#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

class DeployRequestStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<SqliteDatabase> db_ = OpenSqlite(dir_ + "/korvane.db");
  DeployRequestStore& store() { return db_->DeployRequests(); }
};

// The requests survive the handle: a request made before a stop is there after a restart.
TEST_F(DeployRequestStoreTest, RequestOutlivesTheHandle) {
  const std::int64_t id = storetest::Created(*db_, "u", "deploying").id;
  ASSERT_TRUE(store().Put(id, {.kind = std::string(kRequestRedeploy)}));
  db_.reset();
  db_ = OpenSqlite(dir_ + "/korvane.db");
  ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
  EXPECT_TRUE(db_->DeployRequests().Waiting(id).value());
}

}  // namespace
}  // namespace korvane::db
