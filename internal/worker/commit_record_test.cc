// What a running build shows of itself: the commit it cloned, recorded with its history row
// (read from .git with the lifecycle off, so git runs for the clone alone; from git log with it
// on; never a reason to fail), and the step it reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "internal/worker/worker.h"
#include "tests/support/testsupport.h"

namespace korvane::worker {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// The standard output of a shell command, its last newline dropped.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class CommitRecordTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    db_ = db::Open(dir_.str() + "/test.db");
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    fs::create_directory(dir_.path() / "work");
    // git as itself, each call's subcommand recorded.
    testsupport::WriteScript(bin_ / "git",
                             "for a in \"$@\"; do case \"$a\" in clone|rev-parse|"
                             "log|show|cat-file) echo \"$a\" >> '" +
                                 dir_.str() + "/git.calls'; break;; esac; done\n" +
                                 "exec /usr/bin/git \"$@\"");
    testsupport::WriteStandIn(bin_,
                              {.name = "docker", .record = dir_.path(), .per_subcommand = true});
    testsupport::WriteStandIn(
        bin_,
        {.name = "kubectl", .record = dir_.path(), .read_stdin = true, .per_subcommand = true});
    // Two commits; the newer one's first paragraph spans two lines and is not ASCII.
    const std::string work = dir_.str() + "/app";
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid ";
    testsupport::WriteFile(dir_.path() / "message",
                           "F\xc3\xbcge die \"<Kasse>\" hinzu\nzweite Zeile\n\nbody\n");
    ASSERT_EQ(testsupport::Shell("set -e; git init -q '" + work + "'; cd '" + work +
                                 "'; echo '{}' > package.json; git add package.json; " + git +
                                 "commit -q -m first; echo 1 > a; git add a; " + git +
                                 "commit -q -F ../message; git clone -q --bare . ../app.git"),
              0);
    url_ = "file://" + dir_.str() + "/app.git";
    hash_ = output("git -C '" + work + "' rev-parse HEAD");
    subject_ = output("git -C '" + work + "' log -1 --format=%s");
  }

  std::int64_t record() {
    model::Repo r{.repo_url = url_, .status = "need_to_deploy", .user_id = "u", .type = "nodejs"};
    EXPECT_TRUE(db_->Repos().Create(r));
    return r.id;
  }
  model::Status process(std::int64_t id, StepBoard* board = nullptr) {
    Worker w = NewWorker(0, *db_, sink_, jobs_, "kube.yaml", "team", {},
                         Destinations{.work_dir = dir_.str() + "/work"}, {.steps = board});
    if (GetParam()) w.SetLifecycle({.enabled = true, .actions = {.on = true}});
    return w.processJob({}, id);
  }
  std::vector<std::string> recorded(std::int64_t id) {
    std::vector<std::string> out;
    const std::vector<db::DeploymentCommit> listed = db_->Commits().List(id).value();
    for (const db::DeploymentCommit& c : listed) {
      out.push_back(std::to_string(c.number) + " " + c.hash + " " + c.subject);
    }
    return out;
  }
  std::string gitCalls() { return ReadFile(dir_.path() / "git.calls"); }
  std::size_t logEvents() {
    std::size_t n = 0;
    while (auto e = sink_.TryPop()) n += (*e)->type == events::kLog ? 1 : 0;
    return n;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  fs::path bin_;
  std::string url_, hash_, subject_;
  events::Subscription sink_{100000};
  JobQueue jobs_;
  logging::Capture quiet_{[](std::string_view) {}};
};

TEST_P(CommitRecordTest, TheBuildRecordsTheClonesCommitAsGitShowsIt) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  ASSERT_EQ(hash_.size(), 40U);
  ASSERT_EQ(subject_, "F\xc3\xbcge die \"<Kasse>\" hinzu zweite Zeile");
  const std::int64_t id = record();
  ASSERT_OK(process(id));
  EXPECT_EQ(recorded(id), std::vector<std::string>{"1 " + hash_ + " " + subject_});
  // Without the lifecycle the job runs git for the clone only; with it, the tag's rev-parse
  // and one git log.
  EXPECT_EQ(gitCalls(), GetParam() ? "clone\nrev-parse\nlog\n" : "clone\n");
  if (!GetParam()) return;

  // A rollback to #1 clones nothing and names the commit #1 was built from.
  ASSERT_OK(db_->DeployRequests().Put(
      id,
      {.kind = std::string(db::kRequestRollback), .number = 1, .image = "korvane/shop:abc1234"}));
  model::Repo again = db_->Repos().Get(id).value();
  again.status = "need_to_deploy";
  ASSERT_OK(db_->Repos().Update(again));
  ASSERT_OK(process(id));
  EXPECT_EQ(db_->Deployments().List(id).value().at(0).kind, "rollback");
  EXPECT_EQ(recorded(id), (std::vector<std::string>{"2 " + hash_ + " " + subject_,
                                                    "1 " + hash_ + " " + subject_}));
  EXPECT_EQ(gitCalls(), "clone\nrev-parse\nlog\n");
}

TEST_P(CommitRecordTest, ACommitThatCannotBeStoredNeverFailsTheJobNorAddsALine) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  const std::int64_t first = record();
  ASSERT_OK(process(first));
  const std::size_t lines = logEvents();
  ASSERT_GT(lines, 0U);
  // The table is gone: the write fails, the job goes on as before.
  ASSERT_OK(db_->ExecBatch("DROP TABLE deployment_commits"));
  const std::int64_t second = record();
  ASSERT_OK(process(second));
  EXPECT_EQ(db_->Repos().Get(second).value().status, "deployed");
  EXPECT_EQ(db_->Deployments().List(second).value().at(0).state, "succeeded");
  EXPECT_EQ(logEvents(), lines);
  EXPECT_FALSE(db_->Commits().List(second));
}

TEST_P(CommitRecordTest, TheBoardShowsTheStepWhileTheJobRunsAndNothingAfter) {
  testsupport::ScopedEnv path("PATH", bin_.string());
  // docker build waits for a file the test writes once it saw "build" on the board.
  const std::string go = dir_.str() + "/go";
  testsupport::WriteScript(bin_ / "docker", "if [ \"$1\" = build ]; then while [ ! -f '" + go +
                                                "' ]; do sleep 0.02; done; fi\nexit 0");
  const std::int64_t id = record();
  StepBoard board;
  std::jthread job([&] { EXPECT_TRUE(process(id, &board)); });
  EXPECT_TRUE(testsupport::WaitFor([&] { return board.Get(id) == "build"; }));
  testsupport::WriteFile(go, "");
  job.join();
  EXPECT_EQ(board.Get(id), std::nullopt);
  EXPECT_EQ(db_->Repos().Get(id).value().status, "deployed");
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, CommitRecordTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
}  // namespace korvane::worker
