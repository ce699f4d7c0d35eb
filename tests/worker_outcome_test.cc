// The outcome a deployment job adds to korvane_deployments_total: the step that failed (a
// timed-out step included), "skipped" for a record stopped or deleted, else "succeeded".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/logging/log.h"
#include "internal/metrics/metrics.h"
#include "internal/worker/worker.h"
#include "tests/support/testsupport.h"

namespace korvane::worker {
namespace {

namespace fs = std::filesystem;
using metrics::Outcome;

std::array<std::uint64_t, metrics::kOutcomes.size()> outcomes() {
  std::array<std::uint64_t, metrics::kOutcomes.size()> n{};
  for (std::size_t i = 0; i < n.size(); ++i) {
    n[i] = metrics::Global().Deployments(static_cast<Outcome>(i)).Value();
  }
  return n;
}

struct Case {
  std::string name;
  std::string control_file;  // "<key>.exit" holds 1, "<key>.sleep" makes it outlast its limit
  std::string url;
  std::string status;
  Outcome want;
};

class WorkerOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Open(db_path_);
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
    fs::create_directory(bin_);
    fs::create_symlink("/usr/bin/git", bin_ / "git");
    testsupport::WriteStandIn(
        bin_,
        {.name = "docker", .record = dir_.path(), .per_subcommand = true, .sleep_seconds = 30});
    testsupport::WriteStandIn(bin_, {.name = "kubectl", .record = dir_.path(), .read_stdin = true});
    good_url_ = testsupport::MakeBareRepo(dir_.path() / "app.git");
  }
  void TearDown() override {
    std::error_code ec;
    for (std::int64_t id : ids_) fs::remove_all(cloneDir(id), ec);
  }

  // Runs one job per case, each with a new worker (`lifecycle`: with CLUSTER_LIFECYCLE=on),
  // and checks the outcome it counts.
  void expectOutcomes(const std::vector<Case>& cases, StepTimeouts limits, bool lifecycle) {
    testsupport::ScopedEnv path("PATH", bin_.string());
    logging::Capture quiet{[](std::string_view) {}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.control_file.empty()) {
        testsupport::WriteFile(dir_.path() / c.control_file,
                               c.control_file.ends_with(".exit") ? "1" : "");
      }
      const std::int64_t id = testsupport::UniqueRepoID();
      ids_.push_back(id);
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db_path_.c_str(), &raw), SQLITE_OK);
      const std::string sql =
          "INSERT INTO repos (id, repo_url, status, user_id, type, created_at, updated_at) "
          "VALUES (" +
          std::to_string(id) + ", '" + c.url + "', '" + c.status +
          "', 'u', 'python', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')";
      EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);

      const auto before = outcomes();
      const std::int64_t running = metrics::Global().deployments_in_progress.Value();
      const std::uint64_t timed = metrics::Global().deployment_seconds.Read().Count();
      Worker w = NewWorker(0, *db_, sink_, jobs_, "kube.yaml", "team", limits);
      if (lifecycle) w.SetLifecycle({.enabled = true, .actions = {.on = true}});
      (void)w.processJob({}, id);
      const auto after = outcomes();
      for (std::size_t i = 0; i < after.size(); ++i) {
        const std::uint64_t want = i == static_cast<std::size_t>(c.want) ? 1 : 0;
        EXPECT_EQ(after[i] - before[i], want) << metrics::kOutcomes[i];
      }
      EXPECT_EQ(metrics::Global().deployments_in_progress.Value(), running);
      // A skipped job never started: it has no duration.
      EXPECT_EQ(metrics::Global().deployment_seconds.Read().Count() - timed,
                c.want == Outcome::kSkipped ? 0u : 1u);
      if (!c.control_file.empty()) fs::remove(dir_.path() / c.control_file);
      while (sink_.TryPop()) {
      }
    }
  }

  testsupport::TempDir dir_;
  const std::string db_path_ = dir_.str() + "/test.db";
  const fs::path bin_ = dir_.path() / "bin";
  std::unique_ptr<db::Database> db_;
  std::string good_url_;
  events::Subscription sink_{100000};
  JobQueue jobs_;
  std::vector<std::int64_t> ids_;
};

TEST_F(WorkerOutcomeTest, EachJobCountsItsOutcomeOnce) {
  const StepTimeouts limits{.clone = std::chrono::seconds(60),
                            .build = std::chrono::seconds(1),
                            .push = std::chrono::seconds(60),
                            .apply = std::chrono::seconds(60)};
  const std::vector<Case> cases = {
      {"success", "", good_url_, "need_to_deploy", Outcome::kSucceeded},
      {"clone", "", "file://" + dir_.str() + "/missing.git", "need_to_deploy",
       Outcome::kCloneFailed},
      {"build", "build.exit", good_url_, "need_to_deploy", Outcome::kBuildFailed},
      {"build timeout", "build.sleep", good_url_, "need_to_deploy", Outcome::kBuildFailed},
      {"push", "push.exit", good_url_, "need_to_deploy", Outcome::kPushFailed},
      {"apply", "kubectl.exit", good_url_, "need_to_deploy", Outcome::kApplyFailed},
      {"stopped", "", good_url_, "stopped", Outcome::kSkipped},
      {"deleted", "", good_url_, "deleted", Outcome::kSkipped},
      // A success after failures: the step of an earlier job is not carried over.
      {"success again", "", good_url_, "need_to_deploy", Outcome::kSucceeded},
  };
  expectOutcomes(cases, limits, false);
}

// With CLUSTER_LIFECYCLE=on the build is also tagged with its commit and pushed under that
// tag: the tag's failure counts as the build's, its push's as the push's.
TEST_F(WorkerOutcomeTest, TheCommitTagAndItsPushCountAsBuildAndPush) {
  const std::vector<Case> cases = {
      {"success", "", good_url_, "need_to_deploy", Outcome::kSucceeded},
      {"tag", "tag.exit", good_url_, "need_to_deploy", Outcome::kBuildFailed},
      {"push", "push.exit", good_url_, "need_to_deploy", Outcome::kPushFailed},
      {"apply", "kubectl.exit", good_url_, "need_to_deploy", Outcome::kApplyFailed},
      {"success again", "", good_url_, "need_to_deploy", Outcome::kSucceeded},
  };
  expectOutcomes(cases, {}, true);
}

}  // namespace
}  // namespace korvane::worker
