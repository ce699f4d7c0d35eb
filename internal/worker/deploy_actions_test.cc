// The worker's side of the lifecycle deploys: requests taken at the start of a job, a failed
// rollback kept for its retry, and nothing of it with the setting off.
#include "internal/config/deploy_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "internal/worker/worker.h"
#include "tests/support/testsupport.h"

namespace korvane::worker {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

class WorkerActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Open(dir_.str() + "/test.db");
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    fs::create_directory(dir_.path() / "work");
    fs::create_symlink("/usr/bin/git", bin_ / "git");
    testsupport::WriteStandIn(bin_,
                              {.name = "docker", .record = dir_.path(), .per_subcommand = true});
    testsupport::WriteStandIn(
        bin_,
        {.name = "kubectl", .record = dir_.path(), .read_stdin = true, .per_subcommand = true});
    url_ = testsupport::MakeBareRepo(dir_.path() / "shop.git");
  }

  std::int64_t record() {
    model::Repo r{.repo_url = url_, .status = "need_to_deploy", .user_id = "u", .type = "nodejs"};
    EXPECT_TRUE(db_->Repos().Create(r));
    return r.id;
  }
  model::Status process(std::int64_t id) {
    Worker w = NewWorker(0, *db_, sink_, jobs_, "kube.yaml", "team", {},
                         Destinations{.work_dir = dir_.str() + "/work"});
    // The service turns both on from the one setting.
    if (actions_.on) w.SetLifecycle({.enabled = true, .actions = actions_});
    return w.processJob({}, id);
  }
  db::DeployRequestStore& requests() { return db_->DeployRequests(); }
  model::Repo stored(std::int64_t id) { return db_->Repos().Get(id).value(); }
  std::vector<db::Deployment> rows(std::int64_t id) {
    std::vector<db::Deployment> r = db_->Deployments().List(id).value();
    std::reverse(r.begin(), r.end());
    return r;
  }
  void setStatus(std::int64_t id, std::string status) {
    model::Repo r = stored(id);
    r.status = std::move(status);
    ASSERT_TRUE(db_->Repos().Update(r));
  }

  testsupport::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  fs::path bin_;
  std::string url_;
  events::Subscription sink_{100000};
  JobQueue jobs_;
  config::DeployActions actions_{};  // what process() gives the worker
  logging::Capture quiet_{[](std::string_view) {}};
};

TEST_F(WorkerActionsTest, FailedRollbackIsRetriedAsARollbackAfterTheWait) {
  actions_ = {.on = true};
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t id = record();
  const db::DeployRequestStore& requests = db_->DeployRequests();
  const db::DeployRequest back{.kind = "rollback", .number = 4, .image = "korvane/shop:abc1234"};
  ASSERT_TRUE(requests.Put(id, back));
  testsupport::WriteFile(dir_.path() / "apply.exit", "1");

  EXPECT_FALSE(process(id));
  EXPECT_EQ(stored(id).status, "err");  // the usual wait before the retry
  std::vector<db::Deployment> r = rows(id);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "rollback");
  EXPECT_EQ(r[0].note, "rollback of #4");
  EXPECT_EQ(r[0].state, "failed");
  EXPECT_TRUE(requests.Waiting(id).value());

  fs::remove(dir_.path() / "apply.exit");
  setStatus(id, "need_to_deploy");  // as the reconciler does after the wait
  ASSERT_TRUE(process(id));
  r = rows(id);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].kind, "rollback");
  EXPECT_EQ(r[1].state, "succeeded");
  EXPECT_EQ(r[1].image_tag, "korvane/shop:abc1234");
  EXPECT_EQ(stored(id).image_tag, "korvane/shop:abc1234");
  EXPECT_FALSE(requests.Waiting(id).value());
  EXPECT_FALSE(fs::exists(dir_.path() / "docker.calls"));                     // never built
  EXPECT_FALSE(fs::exists(dir_.str() + "/work/repo-" + std::to_string(id)));  // never cloned
  EXPECT_NE(ReadFile(dir_.path() / "kubectl.stdin").find("image: korvane/shop:abc1234"),
            std::string::npos);
}

TEST_F(WorkerActionsTest, RedeployAskedDuringAFailingBuildSkipsTheWait) {
  actions_ = {.on = true};
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t id = record();
  // The build stores a request, as the redeploy route does while the job runs, then fails.
  testsupport::WriteScript(bin_ / "docker",
                           "if [ \"$1\" = build ]; then /usr/bin/sqlite3 '" + dir_.str() +
                               "/test.db' \"INSERT INTO deploy_requests (repo_id, kind, token) "
                               "VALUES (" +
                               std::to_string(id) + ", 'redeploy', 1)\"; exit 1; fi\nexit 0\n");
  EXPECT_FALSE(process(id));
  ASSERT_EQ(rows(id).size(), 1u);
  EXPECT_EQ(rows(id)[0].state, "failed");
  EXPECT_EQ(stored(id).status, "need_to_deploy");  // the request, not the 300 s wait
  EXPECT_TRUE(requests().Waiting(id).value());
}

TEST_F(WorkerActionsTest, SettingOffLeavesRequestsAloneAndTagsNothing) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t id = record();
  ASSERT_TRUE(
      requests().Put(id, {.kind = "rollback", .number = 1, .image = "korvane/shop:1111111"}));
  ASSERT_TRUE(process(id));
  ASSERT_EQ(rows(id).size(), 1u);
  const std::string latest = "korvane/shop-" + std::to_string(id) + ":latest";
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls"), "build -t " + latest + " " + dir_.str() +
                                                        "/work/repo-" + std::to_string(id) +
                                                        "\npush " + latest + "\n");
  EXPECT_EQ(rows(id)[0].kind, "build");
  EXPECT_EQ(rows(id)[0].image_tag, latest);
  EXPECT_TRUE(requests().Waiting(id).value());
}

}  // namespace
}  // namespace korvane::worker
