#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/sqlite/database.h"
#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

class LifecycleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<SqliteDatabase> db_ = OpenSqlite(dir_ + "/korvane.db");
  LifecycleStore& store() { return db_->Lifecycle(); }
};

TEST_F(LifecycleStoreTest, ErrorsNameTheOperation) {
  db_->Close();
  model::Result<std::vector<std::int64_t>> ids = store().Pending(model::Time::Now());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message, "failed to list lifecycle: sql: database is closed");
  model::Status s = store().Applied(1, kAppliedRunning);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to record lifecycle: sql: database is closed");
}

}  // namespace
}  // namespace korvane::db
