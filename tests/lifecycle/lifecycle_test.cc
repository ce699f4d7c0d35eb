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
#include <thread>
#include <utility>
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

  // A deleted record stays deleted: a stop after the delete is refused.
  EXPECT_EQ(post(svc_, "POST", base() + "/stop"), 409);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(deployment(svc_, id_, 5), "");
  EXPECT_EQ(svc_.Status(id_), "deleted");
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
  // The retry goes on in the first attempt's row, its log appended to.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return log(svc_, id_, 2).find(" korvane restart attempt 2\n") != std::string::npos &&
           field(svc_, id_, 2, "state") == "failed";
  })) << deployment(svc_, id_, 2);
  EXPECT_EQ(field(svc_, id_, 2, "kind"), "restart");
  EXPECT_EQ(field(svc_, id_, 2, "error"), "exit status 1");
  EXPECT_EQ(deployment(svc_, id_, 3), "");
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
    // The first attempt and its retry both failed, in one row.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          return log(svc_, id, 1).find(" korvane " + kind + " attempt 2\n") != std::string::npos &&
                 field(svc_, id, 1, "state") == "failed";
        },
        60s))
        << deployment(svc_, id, 1) << svc_.Log();
    EXPECT_EQ(field(svc_, id, 1, "kind"), kind);
    EXPECT_EQ(deployment(svc_, id, 2), "");
    EXPECT_EQ(field(svc_, id, 1, "error"), "exit status 1");
    const std::string failed_log = log(svc_, id, 1);
    EXPECT_NE(failed_log.find("127.0.0.1:" + std::to_string(closed)), std::string::npos)
        << failed_log;
    EXPECT_EQ(svc_.Status(id), status);
  }
  EXPECT_TRUE(svc_.Healthy());
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Records the calls of docker and git beside the fixture's kubectl, and lets apply record the
// image it applied and sleep while apply.sleep exists.
class RollbackTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    const std::string d = svc_.dir().string();
    svc_.Tool("docker", "echo \"$*\" >> '" + d + "/docker.calls'\nexit 0");
    svc_.Tool("git", "echo \"$*\" >> '" + d + "/git.calls'\nexec /usr/bin/git \"$@\"");
    svc_.Tool("kubectl",
              "D='" + d +
                  "'\n"
                  "if [ \"$1\" = apply ]; then\n"
                  "  cat > \"$D/apply.in\"\n"
                  "  grep -o 'image: .*' \"$D/apply.in\" | head -n 1 >> \"$D/applied\"\n"
                  "  echo $$ > \"$D/apply.pid\"\n"
                  "  if [ -f \"$D/apply.sleep\" ]; then exec sleep 60; fi\n"
                  "  exit 0\n"
                  "fi\n"
                  "echo \"$*\" >> \"$D/kubectl.calls\"\n"
                  "if [ -f \"$D/kubectl.fail\" ]; then echo 'error: boom' >&2; exit 1; fi\n"
                  "exit 0");
  }

  // A new commit on the bare repository's branch.
  void commit(const std::string& file) const {
    const std::string work = svc_.dir().string() + "/app.git.work";
    ASSERT_EQ(testsupport::Shell("set -e; cd '" + work + "' && echo x > '" + file +
                                 "' && git add . && git -c user.name=t -c "
                                 "user.email=t@example.invalid commit -q -m more && git push -q '" +
                                 svc_.dir().string() + "/app.git' HEAD"),
              0);
  }

  // The last image apply was given.
  std::string lastApplied() const {
    std::string text = testsupport::ReadFile(svc_.dir() / "applied");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t line = text.rfind('\n');
    return line == std::string::npos ? text : text.substr(line + 1);
  }

  // Deploys build #1, then a second commit as build #2; returns their images.
  std::pair<std::string, std::string> twoBuilds(const StartOptions& o) {
    startDeployed(o);
    commit("second.txt");
    EXPECT_EQ(post(svc_, "POST", base() + "/redeploy"), 200);
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return field(svc_, id_, 2, "state") == "succeeded"; }, 30s))
        << deployment(svc_, id_, 2) << svc_.Log();
    return {field(svc_, id_, 1, "image_tag"), field(svc_, id_, 2, "image_tag")};
  }
};

TEST_F(RollbackTest, RollbackCutShortBySigkillIsCarriedOutAgainAsTheRollback) {
  const auto [first, second] = twoBuilds(options());
  ASSERT_NE(first, second);
  ASSERT_NE(first.find(':'), std::string::npos);

  testsupport::WriteFile(svc_.dir() / "apply.sleep", "");
  fs::remove(svc_.dir() / "apply.pid");
  std::optional<Reply> asked = Request(svc_.port(), "POST", base() + "/deployments/1/rollback");
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->status, 202) << asked->body;
  const fs::path pid_file = svc_.dir() / "apply.pid";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 30s))
      << svc_.Log();
  // While it runs, its row shows the image it applies.
  EXPECT_EQ(field(svc_, id_, 3, "kind"), "rollback");
  EXPECT_EQ(field(svc_, id_, 3, "state"), "running");
  EXPECT_EQ(field(svc_, id_, 3, "image_tag"), first);
  const std::string docker_before = testsupport::ReadFile(svc_.dir() / "docker.calls");
  const std::size_t clones_before =
      occurrences(testsupport::ReadFile(svc_.dir() / "git.calls"), "clone");

  svc_.Kill();
  ::kill(std::stoi(testsupport::ReadFile(pid_file)), SIGKILL);  // the orphaned apply
  fs::remove(svc_.dir() / "apply.sleep");
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return field(svc_, id_, 4, "state") == "succeeded"; }, 30s))
      << deployment(svc_, id_, 4) << svc_.Log();
  EXPECT_EQ(field(svc_, id_, 3, "state"), "interrupted");
  EXPECT_EQ(field(svc_, id_, 3, "image_tag"), first);
  EXPECT_EQ(field(svc_, id_, 4, "kind"), "rollback");
  EXPECT_EQ(field(svc_, id_, 4, "note"), "rollback of #1");
  EXPECT_EQ(field(svc_, id_, 4, "image_tag"), first);
  // No clone and no build: the cluster runs the image rolled back to.
  EXPECT_EQ(testsupport::ReadFile(svc_.dir() / "docker.calls"), docker_before);
  EXPECT_EQ(occurrences(testsupport::ReadFile(svc_.dir() / "git.calls"), "clone"), clones_before);
  EXPECT_EQ(lastApplied(), "image: " + first);
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deployed"; }, 30s));
  EXPECT_EQ(testsupport::Field(get(svc_, base()), "image_tag"), first);
  // Carried out once: the request is gone with its job.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(deployment(svc_, id_, 5), "");
}

TEST_F(RollbackTest, FailingRetriesKeepTheBuildsTheirRollbackNeeds) {
  StartOptions o = options();
  o.env["DEPLOY_HISTORY"] = "5";
  const auto [first, second] = twoBuilds(o);
  testsupport::WriteFile(svc_.dir() / "kubectl.fail", "");
  ASSERT_EQ(post(svc_, "POST", base() + "/restart"), 200);
  const std::string sixth =
      "Lifecycle: restart of repo " + std::to_string(id_) + " failed (attempt 6)";
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return svc_.Log().find(sixth) != std::string::npos; }, 60s))
      << svc_.Log();
  // One row for every attempt of the restart; both builds are still there.
  EXPECT_EQ(field(svc_, id_, 1, "image_tag"), first);
  EXPECT_EQ(field(svc_, id_, 2, "image_tag"), second);
  EXPECT_EQ(field(svc_, id_, 3, "kind"), "restart");
  EXPECT_EQ(deployment(svc_, id_, 4), "");
  const std::string attempts = log(svc_, id_, 3);
  EXPECT_NE(attempts.find(" korvane restart attempt 5\n"), std::string::npos) << attempts;
  EXPECT_GE(occurrences(attempts, " korvane restart failed: exit status 1\n"), 5u) << attempts;

  fs::remove(svc_.dir() / "kubectl.fail");
  std::optional<Reply> asked = Request(svc_.port(), "POST", base() + "/deployments/1/rollback");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 202) << asked->body;
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return field(svc_, id_, 4, "state") == "succeeded"; }, 30s))
      << deployment(svc_, id_, 4) << svc_.Log();
  EXPECT_EQ(field(svc_, id_, 4, "kind"), "rollback");
  EXPECT_EQ(lastApplied(), "image: " + first);
}

TEST_F(LifecycleTest, RestartOfARecordWithoutAnImageDeploysIt) {
  // A failed record that never got an image (its retry not due), and one planted as
  // "restarting" without an image.
  PlantRow(svc_.dbPath(), id_, url_, "err");
  const std::int64_t other = testsupport::UniqueRepoID();
  PlantRow(svc_.dbPath(), other, url_, "restarting");
  exec(svc_.dbPath(), "UPDATE repos SET updated_at = '2099-01-01 00:00:00+00:00'");
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  std::optional<Reply> restarted = Request(svc_.port(), "POST", base() + "/restart");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, 200);
  EXPECT_EQ(testsupport::Field(restarted->body, "status"), "need_to_deploy") << restarted->body;
  for (const std::int64_t id : {id_, other}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(
        testsupport::WaitFor([&] { return field(svc_, id, 1, "state") == "succeeded"; }, 30s))
        << deployment(svc_, id, 1) << svc_.Log();
    EXPECT_EQ(field(svc_, id, 1, "kind"), "build");
    EXPECT_EQ(svc_.Status(id), "deployed");
    const std::string record = get(svc_, "/api/repos/" + std::to_string(id));
    EXPECT_NE(testsupport::Field(record, "image_tag"), "null") << record;
  }
  for (const std::string& line : actions()) {
    EXPECT_EQ(line.find("rollout restart"), std::string::npos) << line;
  }
}

TEST_F(RollbackTest, StoppedRecordIsDeployedAgainAndADeletedOneNever) {
  ASSERT_NO_FATAL_FAILURE(startDeployed(options()));
  // The row closes, with its image, just after the status is written.
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 1, "state") == "succeeded"; }));
  const std::string first = field(svc_, id_, 1, "image_tag");
  // Stopped: redeploy and rollback deploy it.
  ASSERT_EQ(post(svc_, "POST", base() + "/stop"), 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 2, "state") == "succeeded"; }));
  ASSERT_EQ(post(svc_, "POST", base() + "/redeploy"), 200);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return field(svc_, id_, 3, "state") == "succeeded"; }, 30s))
      << deployment(svc_, id_, 3) << svc_.Log();
  EXPECT_EQ(field(svc_, id_, 3, "kind"), "build");
  ASSERT_EQ(post(svc_, "POST", base() + "/stop"), 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 4, "state") == "succeeded"; }));
  ASSERT_EQ(post(svc_, "POST", base() + "/deployments/1/rollback"), 202);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return field(svc_, id_, 5, "state") == "succeeded"; }, 30s))
      << deployment(svc_, id_, 5) << svc_.Log();
  EXPECT_EQ(field(svc_, id_, 5, "kind"), "rollback");
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deployed"; }));
  EXPECT_EQ(lastApplied(), "image: " + first);

  // Deleted: every route that would bring the app back is refused, and nothing runs.
  ASSERT_EQ(post(svc_, "DELETE", base()), 204);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field(svc_, id_, 6, "state") == "succeeded"; }));
  const std::string applied = testsupport::ReadFile(svc_.dir() / "applied");
  const std::vector<std::string> calls = actions();
  for (const std::string path : {"/redeploy", "/deployments/1/rollback",
                                 "/deployments/latest/rollback", "/restart", "/stop"}) {
    SCOPED_TRACE(path);
    std::optional<Reply> r = Request(svc_.port(), "POST", base() + path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, "repository is deleted\n");
  }
  EXPECT_EQ(post(svc_, "DELETE", base()), 204);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(svc_.Status(id_), "deleted");
  EXPECT_EQ(deployment(svc_, id_, 7), "");
  EXPECT_EQ(testsupport::ReadFile(svc_.dir() / "applied"), applied);
  EXPECT_EQ(actions(), calls);
}

}  // namespace
}  // namespace korvane::reliability
