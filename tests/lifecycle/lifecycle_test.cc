// Stop, restart and delete reaching the cluster with CLUSTER_LIFECYCLE=on, over the built
// service with stand-in docker and kubectl and the real git: the exact kubectl calls, the
// cancel of a running build, an action asked before a SIGKILL carried out once after the
// restart, failures retried, and nothing of this with the setting off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;

std::string get(const Service& svc, const std::string& target) {
  std::optional<Reply> r = Request(svc.port(), "GET", target);
  if (!r) return "<no reply>";
  return r->body;
}

int post(const Service& svc, const std::string& method, const std::string& target) {
  std::optional<Reply> r = Request(svc.port(), method, target);
  return r ? r->status : 0;
}

void exec(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK) << sql;
}

// The JSON object of deployment `number` in the listing; empty when absent.
std::string deployment(const Service& svc, std::int64_t id, std::int64_t number) {
  const std::string body = get(svc, "/api/repos/" + std::to_string(id) + "/deployments");
  const std::size_t at = body.find("{\"number\":" + std::to_string(number) + ",");
  if (at == std::string::npos) return "";
  return body.substr(at, body.find('}', at) - at + 1);
}

std::string field(const Service& svc, std::int64_t id, std::int64_t number,
                  const std::string& key) {
  const std::string d = deployment(svc, id, number);
  return d.empty() ? "<absent>" : testsupport::Field(d, key);
}

std::string log(const Service& svc, std::int64_t id, std::int64_t number) {
  return get(
      svc, "/api/repos/" + std::to_string(id) + "/deployments/" + std::to_string(number) + "/log");
}

// The first executable `name` on this process's PATH.
std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate);
  }
  return std::nullopt;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(svc_.dir() / "work");
    // kubectl records every call but apply's standard input; a call other than apply sleeps
    // while kubectl.sleep exists, prints a line, and fails while kubectl.fail exists.
    const std::string d = svc_.dir().string();
    svc_.Tool("kubectl",
              "D='" + d +
                  "'\n"
                  "if [ \"$1\" = apply ]; then cat > /dev/null; fi\n"
                  "echo \"$*\" >> \"$D/kubectl.calls\"\n"
                  "[ \"$1\" = apply ] && exit 0\n"
                  "if [ -f \"$D/kubectl.sleep\" ]; then exec sleep 60; fi\n"
                  "echo \"kubectl did $1\"\n"
                  "if [ -f \"$D/kubectl.fail\" ]; then echo 'error: boom' >&2; exit 1; fi\n"
                  "exit 0");
    url_ = testsupport::MakeBareRepo(svc_.dir() / "app.git");
    id_ = testsupport::UniqueRepoID();
    app_ = "repo-" + std::to_string(id_) + "-app";
  }

  StartOptions options(bool on = true) const {
    StartOptions o;
    o.env["WORK_DIR"] = (svc_.dir() / "work").string();
    o.env["KUBECONFIG"] = "kube.yaml";
    o.env["NAMESPACE"] = "apps";
    o.env["LIFECYCLE_RETRY"] = "1";
    if (on) o.env["CLUSTER_LIFECYCLE"] = "on";
    return o;
  }

  // The recorded kubectl calls other than apply.
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadFile(svc_.dir() / "kubectl.calls"));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("apply ")) out.push_back(line);
    }
    return out;
  }

  std::string call(const std::string& head) const {
    return head + " --kubeconfig kube.yaml --namespace apps";
  }

  bool waitActions(std::size_t n) const {
    return testsupport::WaitFor([&] { return actions().size() >= n; }, 30s);
  }

  std::string base() const { return "/api/repos/" + std::to_string(id_); }

  // Plants the record, starts the service and waits for its first deployment.
  void startDeployed(const StartOptions& o) {
    PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
    ASSERT_TRUE(svc_.StartHealthy(o)) << svc_.Log();
    ASSERT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deployed"; }, 30s))
        << svc_.Status(id_) << svc_.Log();
  }

  Service svc_;
  std::string url_;
  std::int64_t id_ = 0;
  std::string app_;
};

TEST_F(LifecycleTest, StopRestartDeleteRunTheirKubectlCallsOnceEach) {
  ASSERT_NO_FATAL_FAILURE(startDeployed(options()));
  EXPECT_TRUE(fs::exists(svc_.dir() / "work" / ("repo-" + std::to_string(id_))));

  ASSERT_EQ(post(svc_, "POST", base() + "/stop"), 200);
  ASSERT_TRUE(waitActions(1)) << svc_.Log();
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 2, "state") == "succeeded"; }))
      << deployment(svc_, id_, 2);
  EXPECT_EQ(field(svc_, id_, 2, "kind"), "stop");
  EXPECT_EQ(svc_.Status(id_), "stopped");
  const std::string stop_log = log(svc_, id_, 2);
  EXPECT_NE(stop_log.find(" kubectl kubectl did scale\n"), std::string::npos) << stop_log;
  EXPECT_NE(stop_log.find(" korvane stop done\n"), std::string::npos) << stop_log;

  ASSERT_EQ(post(svc_, "POST", base() + "/restart"), 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deployed"; }, 30s))
      << svc_.Log();
  // The deployment row closes just after the status is written: wait for it.
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 3, "state") == "succeeded"; }))
      << deployment(svc_, id_, 3);
  EXPECT_EQ(field(svc_, id_, 3, "kind"), "restart");

  ASSERT_EQ(post(svc_, "DELETE", base()), 204);
  ASSERT_TRUE(waitActions(4)) << svc_.Log();
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 4, "state") == "succeeded"; }))
      << deployment(svc_, id_, 4);
  EXPECT_EQ(field(svc_, id_, 4, "kind"), "delete");
  EXPECT_EQ(svc_.Status(id_), "deleted");
  EXPECT_FALSE(testsupport::Exists(svc_.dir() / "work" / ("repo-" + std::to_string(id_))));

  // Several passes later, and after a restart of the service, nothing is done again.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(svc_.Stop(), 0);
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  std::this_thread::sleep_for(3s);
  const std::vector<std::string> want = {
      call("scale deployment/" + app_ + " --replicas=0"),
      call("scale deployment/" + app_ + " --replicas=1"),
      call("rollout restart deployment/" + app_),
      call("delete deployment,service,configmap,ingress -l app=" + app_ + " --ignore-not-found"),
  };
  EXPECT_EQ(actions(), want);
  EXPECT_EQ(deployment(svc_, id_, 5), "");
  EXPECT_EQ(svc_.Status(id_), "deleted");

  // A stop after the delete has nothing left to scale.
  ASSERT_EQ(post(svc_, "POST", base() + "/stop"), 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 5, "state") == "succeeded"; }))
      << deployment(svc_, id_, 5);
  EXPECT_EQ(field(svc_, id_, 5, "kind"), "stop");
  EXPECT_EQ(actions(), want);
}

TEST_F(LifecycleTest, SettingOffReachesNoCluster) {
  ASSERT_NO_FATAL_FAILURE(startDeployed(options(false)));
  ASSERT_EQ(post(svc_, "POST", base() + "/stop"), 200);
  ASSERT_EQ(post(svc_, "POST", base() + "/restart"), 200);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(svc_.Status(id_), "restarting");
  ASSERT_EQ(post(svc_, "DELETE", base()), 204);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(deployment(svc_, id_, 2), "");
  EXPECT_EQ(svc_.Status(id_), "deleted");
  EXPECT_TRUE(fs::exists(svc_.dir() / "work" / ("repo-" + std::to_string(id_))));
}

TEST_F(LifecycleTest, ActionAskedBeforeSigkillIsCarriedOutOnceAfterTheRestart) {
  PlantRow(svc_.dbPath(), id_, url_, "deployed");
  exec(svc_.dbPath(),
       "UPDATE repos SET image_tag = 'korvane/app:latest' WHERE id = " + std::to_string(id_));
  StartOptions slow = options();
  slow.env["RECONCILE_TICK"] = "3600";  // no pass before the kill
  ASSERT_TRUE(svc_.StartHealthy(slow)) << svc_.Log();
  ASSERT_EQ(post(svc_, "POST", base() + "/stop"), 200);
  svc_.Kill();
  EXPECT_TRUE(actions().empty());

  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(waitActions(1)) << svc_.Log();
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 1, "state") == "succeeded"; }));
  std::this_thread::sleep_for(3s);
  svc_.Kill();
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(actions(),
            std::vector<std::string>{call("scale deployment/" + app_ + " --replicas=0")});
  EXPECT_EQ(svc_.Status(id_), "stopped");
}

TEST_F(LifecycleTest, ActionCutOffBySigtermRunsAtOnceAfterTheStart) {
  PlantRow(svc_.dbPath(), id_, url_, "deleted");
  testsupport::WriteFile(svc_.dir() / "kubectl.sleep", "");
  StartOptions o = options();
  o.env["LIFECYCLE_RETRY"] = "3600";  // a failure would wait an hour
  ASSERT_TRUE(svc_.StartHealthy(o)) << svc_.Log();
  ASSERT_TRUE(waitActions(1)) << svc_.Log();
  EXPECT_EQ(svc_.Stop(), 0);
  fs::remove(svc_.dir() / "kubectl.sleep");
  ASSERT_TRUE(svc_.StartHealthy(o)) << svc_.Log();
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 2, "state") == "succeeded"; }))
      << deployment(svc_, id_, 2) << svc_.Log();
  EXPECT_EQ(field(svc_, id_, 1, "state"), "interrupted");
  const std::string del =
      call("delete deployment,service,configmap,ingress -l app=" + app_ + " --ignore-not-found");
  EXPECT_EQ(actions(), (std::vector<std::string>{del, del}));
}

TEST_F(LifecycleTest, FailingKubectlKeepsTheStatusRecordsTheErrorAndIsRetried) {
  ASSERT_NO_FATAL_FAILURE(startDeployed(options()));
  testsupport::WriteFile(svc_.dir() / "kubectl.fail", "");
  ASSERT_EQ(post(svc_, "POST", base() + "/restart"), 200);
  ASSERT_TRUE(waitActions(2)) << svc_.Log();  // the first attempt and its retry
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 3, "state") == "failed"; }))
      << deployment(svc_, id_, 3);
  EXPECT_EQ(field(svc_, id_, 2, "kind"), "restart");
  EXPECT_EQ(field(svc_, id_, 2, "state"), "failed");
  EXPECT_EQ(field(svc_, id_, 2, "error"), "exit status 1");
  const std::string failed_log = log(svc_, id_, 2);
  EXPECT_NE(failed_log.find(" kubectl error: boom\n"), std::string::npos) << failed_log;
  EXPECT_NE(failed_log.find(" korvane restart failed: exit status 1\n"), std::string::npos)
      << failed_log;
  EXPECT_EQ(svc_.Status(id_), "restarting");
  EXPECT_NE(
      svc_.Log().find("Lifecycle: restart of repo " + std::to_string(id_) + " failed (attempt 2)"),
      std::string::npos)
      << svc_.Log();

  fs::remove(svc_.dir() / "kubectl.fail");
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deployed"; }, 30s))
      << svc_.Log();
  for (const std::string& line : actions()) {
    EXPECT_EQ(line, call("rollout restart deployment/" + app_));  // never scaled: not stopped
  }
}

TEST_F(LifecycleTest, StopDuringABuildCancelsItAndTheStatusStays) {
  const std::string d = svc_.dir().string();
  svc_.Tool("docker",
            "echo $$ > '" + d + "/'$1.pid\nif [ \"$1\" = build ]; then exec sleep 60; fi\nexit 0");
  PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  const fs::path pid_file = svc_.dir() / "build.pid";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 30s))
      << svc_.Log();
  const pid_t build = std::stoi(testsupport::ReadFile(pid_file));

  ASSERT_EQ(post(svc_, "POST", base() + "/stop"), 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 1, "state") == "cancelled"; }))
      << deployment(svc_, id_, 1) << svc_.Log();
  EXPECT_TRUE(testsupport::WaitFor([&] { return ::kill(build, 0) != 0; }));
  const std::string cancelled_log = log(svc_, id_, 1);
  EXPECT_NE(cancelled_log.find(" status deploying\n"), std::string::npos) << cancelled_log;
  EXPECT_NE(cancelled_log.find(" status err: docker build failed: signal: killed\n"),
            std::string::npos)
      << cancelled_log;
  // The stop's own job follows; nothing had been applied, so no kubectl call.
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 2, "state") == "succeeded"; }))
      << deployment(svc_, id_, 2);
  EXPECT_EQ(field(svc_, id_, 2, "kind"), "stop");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(svc_.Status(id_), "stopped");
  EXPECT_TRUE(actions().empty());
  EXPECT_FALSE(fs::exists(svc_.dir() / "push.pid"));
  const std::string metrics = get(svc_, "/metrics");
  EXPECT_NE(metrics.find("korvane_deployments_total{outcome=\"cancelled\"} 1\n"), std::string::npos)
      << metrics;
}

TEST_F(LifecycleTest, RealKubectlAgainstAClosedPortFailsAndRetries) {
  const std::optional<fs::path> kubectl = onPath("kubectl");
  if (!kubectl) GTEST_SKIP() << "no kubectl";
  fs::remove(svc_.bin() / "kubectl");
  fs::create_symlink(*kubectl, svc_.bin() / "kubectl");
  const int closed = testsupport::FreePort();
  testsupport::WriteFile(svc_.dir() / "kube.yaml",
                         "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                         "    server: https://127.0.0.1:" +
                             std::to_string(closed) +
                             "\ncontexts:\n- name: c\n  context:\n    cluster: c\n    user: u\n"
                             "current-context: c\nusers:\n- name: u\n  user:\n    token: t\n");
  // One record per action; the stopped one had an image, so its stop calls kubectl.
  const std::vector<std::pair<std::string, std::string>> actions_by_status = {
      {"stopped", "stop"}, {"restarting", "restart"}, {"deleted", "delete"}};
  std::vector<std::int64_t> ids;
  for (const auto& [status, kind] : actions_by_status) {
    ids.push_back(ids.empty() ? id_ : testsupport::UniqueRepoID());
    PlantRow(svc_.dbPath(), ids.back(), url_, status);
  }
  exec(svc_.dbPath(), "UPDATE repos SET image_tag = 'korvane/app:latest'");
  StartOptions o = options();
  o.env["APPLY_TIMEOUT"] = "20";
  o.env["MAX_WORKERS"] = "3";
  ASSERT_TRUE(svc_.StartHealthy(o)) << svc_.Log();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& [status, kind] = actions_by_status[i];
    const std::int64_t id = ids[i];
    SCOPED_TRACE(kind);
    // The first attempt and its retry both failed.
    ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id, 2, "state") == "failed"; }, 60s))
        << deployment(svc_, id, 1) << svc_.Log();
    EXPECT_EQ(field(svc_, id, 1, "kind"), kind);
    EXPECT_EQ(field(svc_, id, 1, "state"), "failed");
    EXPECT_EQ(field(svc_, id, 1, "error"), "exit status 1");
    const std::string failed_log = log(svc_, id, 1);
    EXPECT_NE(failed_log.find("127.0.0.1:" + std::to_string(closed)), std::string::npos)
        << failed_log;
    EXPECT_EQ(svc_.Status(id), status);
  }
  EXPECT_TRUE(svc_.Healthy());
}

}  // namespace
}  // namespace korvane::reliability
