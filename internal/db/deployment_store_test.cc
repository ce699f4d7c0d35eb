#include "internal/db/deployment_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/db/statement.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

class DeploymentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  Deployment Opened(std::int64_t repo_id, std::optional<std::string> image = std::nullopt) {
    Deployment d{.repo_id = repo_id, .image_tag = std::move(image)};
    model::Status s = store_.Open(d);
    EXPECT_TRUE(s) << s.error().message;
    return d;
  }

  std::vector<std::int64_t> Numbers(std::int64_t repo_id) {
    model::Result<std::vector<Deployment>> rows = store_.List(repo_id);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::int64_t> numbers;
    if (rows) {
      for (const Deployment& d : *rows) numbers.push_back(d.number);
    }
    return numbers;
  }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<Database> db_ = std::make_unique<Database>(dir_ + "/korvane.db");
  DeploymentStore store_{*db_};
};

TEST_F(DeploymentStoreTest, OpenCloseAndRead) {
  Deployment first = Opened(7, "registry/app:old");
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.kind, "build");
  EXPECT_EQ(first.state, "running");
  EXPECT_FALSE(first.started_at.IsZero());
  Deployment other = Opened(8);  // numbers are per repository
  EXPECT_EQ(other.number, 1);

  model::Result<std::optional<Deployment>> running = store_.Latest(7);
  ASSERT_OK(running);
  ASSERT_TRUE(running->has_value());
  EXPECT_EQ((*running)->state, "running");
  EXPECT_FALSE((*running)->finished_at);
  EXPECT_FALSE((*running)->log);
  EXPECT_EQ((*running)->image_tag, "registry/app:old");
  EXPECT_EQ((*running)->started_at, first.started_at);  // stored with its offset and fraction

  // Log bytes are kept as they are, invalid UTF-8 included.
  const std::string log = std::string("line one\nbad \xff\xfe byte\n");
  first.state = "failed";
  first.error = "docker build failed: exit status 1";
  first.image_tag = "registry/app:new";
  first.log = log;
  ASSERT_OK(store_.Close(first));
  ASSERT_TRUE(first.finished_at);

  Deployment second = Opened(7);
  EXPECT_EQ(second.number, 2);
  EXPECT_EQ(Numbers(7), (std::vector<std::int64_t>{2, 1}));

  model::Result<std::optional<Deployment>> got = store_.Get(7, 1);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const Deployment& d = **got;
  EXPECT_EQ(d.state, "failed");
  EXPECT_EQ(d.error, "docker build failed: exit status 1");
  EXPECT_EQ(d.image_tag, "registry/app:new");
  EXPECT_EQ(d.log, log);
  EXPECT_EQ(d.finished_at, first.finished_at);
  EXPECT_FALSE(d.note);

  model::Result<std::vector<Deployment>> listed = store_.List(7);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE((*listed)[1].log);  // the listing carries no logs
  EXPECT_EQ((*listed)[1].error, d.error);

  // Unknown numbers and repositories are empty results, not errors.
  for (auto [repo, number] :
       {std::pair{7, 3}, std::pair{7, 0}, std::pair{7, -1}, std::pair{9, 1}}) {
    model::Result<std::optional<Deployment>> none = store_.Get(repo, number);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << repo << " " << number;
  }
  model::Result<std::optional<Deployment>> none = store_.Latest(9);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(Numbers(9).empty());

  Deployment gone{.id = 999, .state = "succeeded"};
  model::Status s = store_.Close(gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to close deployment: no rows affected, deployment not found");
}

TEST_F(DeploymentStoreTest, RetentionKeepsTheNewest) {
  struct Case {
    std::int64_t keep;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {{3, {5, 4, 3}}, {1, {5}}, {0, {5, 4, 3, 2, 1}}, {10, {5, 4, 3, 2, 1}}};
  std::int64_t repo = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    ++repo;
    for (int i = 0; i < 5; ++i) {
      Deployment d = Opened(repo);
      ASSERT_OK(store_.Prune(repo, c.keep));
      (void)d;
    }
    EXPECT_EQ(Numbers(repo), c.want);
  }
  // Numbering goes on past removed rows.
  Deployment next = Opened(102);
  EXPECT_EQ(next.number, 6);
  // Another repository's rows are untouched by a prune.
  EXPECT_EQ(Numbers(103), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

TEST_F(DeploymentStoreTest, RecoveryMarksRunningRowsInterrupted) {
  Deployment running = Opened(1);
  Deployment done = Opened(2);
  done.state = "succeeded";
  done.log = "kept\n";
  ASSERT_OK(store_.Close(done));
  // A running row that somehow already holds a log keeps it.
  Deployment with_log = Opened(3);
  ASSERT_OK(db_->ExecBatch("UPDATE deployments SET log = 'partial' WHERE repo_id = 3"));

  model::Result<std::int64_t> changed = store_.RecoverInterrupted();
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 2);

  model::Result<std::optional<Deployment>> a = store_.Latest(1);
  ASSERT_OK(a);
  EXPECT_EQ((*a)->state, "interrupted");
  EXPECT_TRUE((*a)->finished_at);
  EXPECT_EQ((*a)->log, std::string(kInterruptedLog));
  model::Result<std::optional<Deployment>> b = store_.Latest(2);
  ASSERT_OK(b);
  EXPECT_EQ((*b)->state, "succeeded");
  EXPECT_EQ((*b)->log, "kept\n");
  EXPECT_EQ((*b)->finished_at, done.finished_at);
  model::Result<std::optional<Deployment>> c = store_.Latest(3);
  ASSERT_OK(c);
  EXPECT_EQ((*c)->state, "interrupted");
  EXPECT_EQ((*c)->log, "partial");

  changed = store_.RecoverInterrupted();  // nothing left to do
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 0);
  // The next job of a recovered repository takes the next number.
  EXPECT_EQ(Opened(1).number, 2);
}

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
  model::Status opened = store_.Open(d);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "failed to open deployment: sql: database is closed");
  model::Result<std::vector<Deployment>> listed = store_.List(1);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "failed to list deployment: sql: database is closed");
  model::Result<std::optional<Deployment>> got = store_.Get(1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to get deployment: sql: database is closed");
  model::Result<std::int64_t> recovered = store_.RecoverInterrupted();
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message, "failed to recover deployment: sql: database is closed");
}

}  // namespace
}  // namespace korvane::db
