#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

class DeploymentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  Deployment Opened(std::int64_t repo_id, std::optional<std::string> image = std::nullopt) {
    Deployment d{.repo_id = repo_id, .image_tag = std::move(image)};
    model::Status s = store().Open(d);
    EXPECT_TRUE(s) << s.error().message;
    return d;
  }

  std::vector<std::int64_t> Numbers(std::int64_t repo_id) {
    model::Result<std::vector<Deployment>> rows = store().List(repo_id);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::int64_t> numbers;
    if (rows) {
      for (const Deployment& d : *rows) numbers.push_back(d.number);
    }
    return numbers;
  }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<SqliteDatabase> db_ = OpenSqlite(dir_ + "/korvane.db");
  DeploymentStore& store() { return db_->Deployments(); }
};

TEST_F(DeploymentStoreTest, MigratingTwiceChangesNothing) {
  Deployment d = Opened(4);
  auto schema = [&] {
    model::Result<Statement> stmt =
        db_->Prepare("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master");
    EXPECT_TRUE(stmt);
    model::Result<bool> row = stmt->Step();
    EXPECT_TRUE(row && *row);
    model::Result<Value> v = stmt->Column(0);
    return std::get<std::string>(*v);
  };
  const std::string before = schema();
  EXPECT_NE(before.find("idx_deployments_repo_id_number"), std::string::npos) << before;
  ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(Numbers(4), (std::vector<std::int64_t>{1}));
  // The unique index refuses a second row with the same number.
  model::Status dup = db_->ExecBatch(
      "INSERT INTO deployments (repo_id, number, kind, state, started_at) "
      "VALUES (4, 1, 'build', 'running', '2024-01-01 00:00:00+00:00')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
}

TEST_F(DeploymentStoreTest, ErrorsNameTheOperation) {
  db_->Close();
  Deployment d{.repo_id = 1};
  model::Status opened = store().Open(d);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "failed to open deployment: sql: database is closed");
  model::Result<std::vector<Deployment>> listed = store().List(1);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "failed to list deployment: sql: database is closed");
  model::Result<std::optional<Deployment>> got = store().Get(1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to get deployment: sql: database is closed");
  model::Result<std::int64_t> recovered = store().RecoverInterrupted();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "failed to recover deployment: sql: database is closed");
}

}  // namespace
}  // namespace korvane::db
