// Two instances (each a reconciler, a lease keeper and workers) on one database: every
// waiting record is deployed once, by one of them, never by both at the same time.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/config/deploy_actions.h"
#include "internal/db/postgres/pg.h"
#include "internal/logging/log.h"
#include "internal/reconciler/lease_keeper.h"
#include "internal/reconciler/reconciler.h"
#include "internal/worker/worker.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::reconciler {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Forty builds of 200 ms on four workers take at least 40 / 4 * 0.2 = 2 seconds, which leaves both
// instances time to claim a share.
constexpr int kRecords = 40;
constexpr int kWorkersEach = 2;

// One instance: its own connections, queue, workers, reconciler and keeper.
class Instance {
 public:
  Instance(const std::string& conninfo, const std::string& name, const fs::path& work)
      : db_(db::OpenPostgres(conninfo, 6)), reconciler_(*db_, jobs_, milliseconds(50)) {
    fs::create_directories(work);
    // Claims are enabled before any thread starts: the settings and the queue's done hook are then
    // used by passes and workers that take no lock to read them.
    reconciler_.EnablePostgresClaims(
        {.instance = name, .lease = std::chrono::seconds(30), .workers = kWorkersEach});
    for (int i = 0; i < kWorkersEach; ++i) {
      // `name` and `work` are captured by copy, since the caller passes temporaries that are gone
      // once the constructor has returned.
      threads_.emplace_back([this, i, name, work](std::stop_token stop) {
        worker::Worker w(i, *db_, sink_, jobs_, "kube.yaml", "team", {},
                         {.work_dir = work.string(), .image_prefix = name + ".example/korvane"});
        w.Run(stop);
      });
    }
    threads_.emplace_back([this](std::stop_token stop) { reconciler_.Run(stop); });
    threads_.emplace_back([this](std::stop_token stop) {
      LeaseKeeper(reconciler_, std::chrono::seconds(30)).Run(stop);
    });
  }

  ~Instance() {
    // All threads are told to stop before the first is joined, so they wind down together, and
    // clear() joins them. The claims go last: a pass still running could otherwise claim again
    // after the release and leave a record held.
    for (std::jthread& t : threads_) t.request_stop();
    jobs_.Close();
    threads_.clear();
    reconciler_.ReleaseClaims();
  }

 private:
  // The order matters for destruction, which runs from the bottom up: the reconciler refers to the
  // database and the queue, and its destructor takes its hook off the queue, so both must outlive
  // it.
  std::unique_ptr<db::Database> db_;
  events::Subscription sink_{1'000'000};
  worker::JobQueue jobs_;
  Reconciler reconciler_;
  std::vector<std::jthread> threads_;
};

TEST(ClaimedJobsTest, TwoInstancesDeployEveryRecordExactlyOnce) {
  const std::string conninfo = testsupport::FreshPgDatabase();
  ASSERT_FALSE(conninfo.empty());
  {
    const std::unique_ptr<db::Database> db = db::OpenPostgres(conninfo, 1);
    ASSERT_OK(db::Migrate(*db, testsupport::MigrationsDir().string()));
  }
  testsupport::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  fs::create_symlink("/usr/bin/git", bin / "git");
  // docker: every call on a line of docker.calls; a build takes 200 ms, and a second build of
  // the same repository while one runs (its directory name is the last argument) is written to
  // overlaps.
  const std::string rec = dir.str();
  // mkdir makes the directory or fails in one step, so two builds at once cannot both believe they
  // came first. The lock's name drops the leading directories: a last argument ending in /7 gives
  // running-7 whether it lies under work-a or work-b.
  testsupport::WriteScript(bin / "docker",
                           "rec='" + rec +
                               "'\n"
                               "echo \"$*\" >> \"$rec/docker.calls\"\n"
                               "[ \"$1\" = build ] || exit 0\n"
                               "for last; do :; done\n"
                               "lock=\"$rec/running-${last##*/}\"\n"
                               "/bin/mkdir \"$lock\" 2>/dev/null || echo \"$last\" >> "
                               "\"$rec/overlaps\"\n"
                               "/bin/sleep 0.2\n"
                               "/bin/rmdir \"$lock\" 2>/dev/null\n"
                               "exit 0\n");
  testsupport::WriteStandIn(bin, {.name = "kubectl", .record = dir.path(), .read_stdin = true});
  const std::string url = testsupport::MakeBareRepo(dir.path() / "My-App.git");
  // PATH holds this one directory, so docker and kubectl resolve to the scripts above. That is why
  // git is linked in and the docker script calls mkdir, sleep and rmdir by their full paths.
  testsupport::ScopedEnv path("PATH", bin.string());
  logging::Capture quiet([](std::string_view) {});

  model::Result<std::unique_ptr<db::PgConnection>> raw = db::PgConnection::Connect(conninfo);
  ASSERT_OK(raw);
  ASSERT_OK((*raw)->Exec(fmt::format(
      "INSERT INTO repos (repo_url, status, user_id, type, created_at, updated_at) SELECT '{}', "
      "'need_to_deploy', 'u1', 'nodejs', '2024-01-01 00:00:00+00:00', "
      "'2024-01-01 00:00:00+00:00' FROM generate_series(1, {})",
      url, kRecords)));
  // A failed query gives an empty string, which equals no number, so a wait goes on and a
  // comparison fails.
  const auto count = [&](const std::string& sql) {
    model::Result<db::PgResult> res = (*raw)->Exec(sql);
    EXPECT_TRUE(res) << res.error().message;
    return res ? std::string(res->Text(0, 0)) : std::string();
  };
  {
    // The inner block ends both instances before the checks: their threads are joined and their
    // claims released, so the tables and docker.calls no longer change.
    Instance a(conninfo, "a", dir.path() / "work-a");
    Instance b(conninfo, "b", dir.path() / "work-b");
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          // Any outcome ends the wait, also a failed deployment, so that the check below can show
          // its last_error instead of the test running into the timeout.
          return count(
                     "SELECT count(*) FROM repos WHERE status NOT IN ('need_to_deploy', "
                     "'deploying')") == std::to_string(kRecords);
        },
        std::chrono::seconds(120)));
  }

  EXPECT_EQ(count("SELECT count(*) FROM repos WHERE status = 'deployed'"), std::to_string(kRecords))
      << count(
             "SELECT string_agg(id || ': ' || coalesce(last_error, ''), '; ') FROM repos "
             "WHERE status <> 'deployed'");
  EXPECT_EQ(count("SELECT count(*) FROM repos WHERE claimed_by IS NOT NULL"), "0");
  EXPECT_EQ(count("SELECT count(*) FROM deployments WHERE state = 'succeeded'"),
            std::to_string(kRecords));
  EXPECT_EQ(count("SELECT count(DISTINCT repo_id) FROM deployments"), std::to_string(kRecords));
  EXPECT_FALSE(testsupport::Exists(dir.path() / "overlaps"))
      << testsupport::ReadFile(dir.path() / "overlaps");

  // One build per record, each by one instance (the image names its registry).
  std::map<std::string, int> builds;
  std::map<std::string, int> per_instance;
  std::istringstream calls(testsupport::ReadFile(dir.path() / "docker.calls"));
  for (std::string line; std::getline(calls, line);) {
    if (!line.starts_with("build -t ")) continue;
    // "build -t " is 9 characters long, and the image runs to the next space. From
    // "a.example/korvane/x:1" the key is "korvane/x:1", the same for both instances, so a record
    // built by each of them would count 2; the part before the first dot, "a", names the instance.
    const std::string image = line.substr(9, line.find(' ', 9) - 9);
    ++builds[image.substr(image.find('/') + 1)];
    ++per_instance[image.substr(0, image.find('.'))];
  }
  EXPECT_EQ(builds.size(), static_cast<std::size_t>(kRecords));
  for (const auto& [image, n] : builds) EXPECT_EQ(n, 1) << image;
  EXPECT_EQ(per_instance["a"] + per_instance["b"], kRecords);
  // Had one instance done all the work, the checks above would pass without the two ever
  // competing.
  EXPECT_GT(per_instance["a"], 0);
  EXPECT_GT(per_instance["b"], 0);
}

// What an instance that died during a rollback leaves: the record "deploying" under its
// expired lease, the rollback's row "running" with the image it applied, and the request it
// had begun. The instance that takes the record over rolls back again: no clone, no build.
TEST(ClaimedJobsTest, RollbackOfAnInstanceThatDiedIsCarriedOutAgainByTheOther) {
  const std::string conninfo = testsupport::FreshPgDatabase();
  ASSERT_FALSE(conninfo.empty());
  {
    const std::unique_ptr<db::Database> db = db::OpenPostgres(conninfo, 1);
    ASSERT_OK(db::Migrate(*db, testsupport::MigrationsDir().string()));
  }
  testsupport::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  testsupport::WriteStandIn(bin, {.name = "git", .record = dir.path()});
  testsupport::WriteStandIn(bin, {.name = "docker", .record = dir.path()});
  testsupport::WriteStandIn(bin, {.name = "kubectl", .record = dir.path(), .read_stdin = true});
  testsupport::ScopedEnv path("PATH", bin.string());
  logging::Capture quiet([](std::string_view) {});

  model::Result<std::unique_ptr<db::PgConnection>> raw = db::PgConnection::Connect(conninfo);
  ASSERT_OK(raw);
  const std::string a = "r/app-1:aaaaaaa";
  const std::string b = "r/app-1:bbbbbbb";
  const std::string planted[] = {
      fmt::format("INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, created_at, "
                  "updated_at, claimed_by, lease_until) VALUES (1, 'file:///nowhere.git', "
                  "'deploying', 'u', 'nodejs', '{}', '2024-01-01 00:00:00+00:00', "
                  "'2024-01-01 00:00:00+00:00', 'dead', now() - interval '1 second')",
                  b),
      fmt::format("INSERT INTO deployments (repo_id, number, kind, state, note, image_tag, "
                  "started_at, finished_at) VALUES "
                  "(1, 1, 'build', 'succeeded', NULL, '{0}', '2024-01-01 00:00:00+00:00', "
                  "'2024-01-01 00:00:01+00:00'), "
                  "(1, 2, 'build', 'succeeded', NULL, '{1}', '2024-01-01 00:00:02+00:00', "
                  "'2024-01-01 00:00:03+00:00'), "
                  "(1, 3, 'rollback', 'running', 'rollback of #1', '{0}', "
                  "'2024-01-01 00:00:04+00:00', NULL)",
                  a, b),
      fmt::format("INSERT INTO deploy_requests (repo_id, kind, number, image, token) "
                  "VALUES (1, 'rollback', 1, '{}', 2)",
                  a),
  };
  for (const std::string& sql : planted) ASSERT_OK((*raw)->Exec(sql));
  const auto one = [&](const std::string& sql) {
    model::Result<db::PgResult> res = (*raw)->Exec(sql);
    EXPECT_TRUE(res) << res.error().message;
    return res && res->Rows() > 0 ? std::string(res->Text(0, 0)) : std::string("<none>");
  };
  {
    std::unique_ptr<db::Database> db = db::OpenPostgres(conninfo, 4);
    events::Subscription sink{100'000};
    worker::JobQueue jobs;
    worker::CancelRegistry cancels;
    Reconciler reconciler(*db, jobs, milliseconds(50));
    reconciler.EnableLifecycle(&cancels);
    reconciler.EnablePostgresClaims(
        {.instance = "b", .lease = std::chrono::seconds(30), .workers = 1, .cancels = &cancels});
    std::vector<std::jthread> threads;
    threads.emplace_back([&](std::stop_token stop) {
      worker::Worker w(0, *db, sink, jobs, "kube.yaml", "team", {},
                       {.work_dir = dir.str(), .image_prefix = "r"});
      w.SetLifecycle({.enabled = true, .cancels = &cancels, .actions = {.on = true}});
      w.Run(stop);
    });
    threads.emplace_back([&](std::stop_token stop) { reconciler.Run(stop); });
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          return one("SELECT state FROM deployments WHERE repo_id = 1 AND number = 4") ==
                 "succeeded";
        },
        std::chrono::seconds(30)))
        << one("SELECT string_agg(number || ' ' || kind || ' ' || state || ' ' || "
               "coalesce(error, ''), '; ') FROM deployments");
    for (std::jthread& t : threads) t.request_stop();
    jobs.Close();
    threads.clear();
    reconciler.ReleaseClaims();
  }

  EXPECT_EQ(one("SELECT state || ' ' || image_tag FROM deployments WHERE number = 3"),
            "interrupted " + a);
  EXPECT_EQ(one("SELECT kind || ' ' || note || ' ' || image_tag FROM deployments "
                "WHERE number = 4"),
            "rollback rollback of #1 " + a);
  EXPECT_EQ(one("SELECT status || ' ' || image_tag FROM repos WHERE id = 1"), "deployed " + a);
  EXPECT_EQ(one("SELECT count(*) FROM deploy_requests"), "0");
  EXPECT_FALSE(testsupport::Exists(dir.path() / "git.calls"));
  EXPECT_FALSE(testsupport::Exists(dir.path() / "docker.calls"));
  EXPECT_NE(testsupport::ReadFile(dir.path() / "kubectl.stdin").find("image: " + a),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::reconciler
