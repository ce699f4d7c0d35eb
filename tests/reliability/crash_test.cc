// SIGKILL at arbitrary moments: what was acknowledged survives, the file stays sound, and an
// interrupted deployment is finished after the restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;

// Registrations acknowledged with 201: id -> the reply body.
using Acked = std::map<std::int64_t, std::string>;

// Clients posting registrations over keep-alive connections until told to stop.
class Storm {
 public:
  Storm(int port, int clients, int round) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, port, c, round] { run(port, c, round); });
    }
  }
  ~Storm() { Stop(); }

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  [[nodiscard]] std::size_t Count() const { return count_.load(); }
  // Only after Stop.
  [[nodiscard]] const Acked& acked() const { return acked_; }
  [[nodiscard]] const std::vector<std::string>& problems() const { return problems_; }

 private:
  void run(int port, int c, int round) {
    Client client(port, 5s);
    const char* kinds[] = {"nodejs", "python", "go"};
    for (int seq = 0; !stop_; ++seq) {
      // Unique and varied fields, escapes included, so that any mix-up shows in the body.
      const std::string body = "{\"repo_url\":\"https://git.example/r" + std::to_string(round) +
                               "/c" + std::to_string(c) + "/<s" + std::to_string(seq) +
                               ">.git\",\"user_id\":\"u&" + std::to_string(c) + "\",\"type\":\"" +
                               kinds[seq % 3] + "\"}";
      std::optional<Reply> r = client.Request("POST", "/api/repos", body);
      if (!r) {
        if (stop_) break;
        std::this_thread::sleep_for(1ms);  // the service is gone or restarting
        continue;
      }
      std::lock_guard lock(mu_);
      if (r->status != 201) {
        problems_.push_back(std::to_string(r->status) + " " + r->body);
        continue;
      }
      const std::int64_t id = std::stoll(testsupport::Field(r->body, "id"));
      if (!acked_.emplace(id, r->body).second) problems_.push_back("id given twice: " + r->body);
      ++count_;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> count_{0};
  std::mutex mu_;
  Acked acked_;                        // guarded by mu_ while running
  std::vector<std::string> problems_;  // guarded by mu_ while running
  std::vector<std::thread> threads_;
};

// Reads every record of `acked` back and compares the bodies; returns how many were checked.
std::size_t expectAllPresent(int port, const Acked& acked) {
  std::vector<std::pair<std::int64_t, std::string>> items(acked.begin(), acked.end());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      Client client(port);
      for (std::size_t i; (i = next++) < items.size();) {
        std::optional<Reply> r =
            client.Request("GET", "/api/repos/" + std::to_string(items[i].first));
        if (!r || r->status != 200 || r->body != items[i].second) {
          std::lock_guard lock(mu);
          wrong.push_back("id " + std::to_string(items[i].first) + ": want " + items[i].second +
                          " got " + (r ? std::to_string(r->status) + " " + r->body : "no reply"));
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " records lost or changed, first: " << wrong[0];
  return items.size();
}

TEST(CrashTest, AcknowledgedRegistrationsSurviveSigkill) {
  const int kills = LongTests() ? 200 : 20;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  RaiseFileLimit();
  Service svc;
  // No workers and a far reconciler tick: nothing but the clients touches the records.
  const StartOptions opts{.env = {{"MAX_WORKERS", "0"}, {"RECONCILE_TICK", "3600"}}};
  Acked all;
  std::size_t checked = 0;
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
    Storm storm(svc.port(), 32, round);
    // Kill after a random number of acknowledgements (0 included: while the first requests
    // are in flight), so the kill lands at varied points of the write path.
    const std::size_t target = std::uniform_int_distribution<std::size_t>(0, 150)(rng);
    ASSERT_TRUE(testsupport::WaitFor([&] { return storm.Count() >= target; }, 30s))
        << storm.Count();
    svc.Kill();
    storm.Stop();
    EXPECT_TRUE(storm.problems().empty()) << storm.problems()[0];
    ASSERT_EQ(IntegrityCheck(svc.dbPath()), "ok");
    for (const auto& [id, body] : storm.acked()) {
      EXPECT_TRUE(all.emplace(id, body).second)
          << "id " << id << " reused after a crash: " << all[id] << " then " << body;
    }
    // What this round acknowledged is read back after the restart (the next round's start).
    ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
    checked += expectAllPresent(svc.port(), storm.acked());
    svc.Kill();
  }
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  checked += expectAllPresent(svc.port(), all);
  EXPECT_GE(CountRows(svc.dbPath()), static_cast<std::int64_t>(all.size()));
  EXPECT_EQ(IntegrityCheck(svc.dbPath()), "ok");
  EXPECT_TRUE(svc.Healthy());
  std::cout << "[ figures  ] kills " << kills << ", acknowledged " << all.size()
            << ", record reads compared " << checked << "\n";
}

// A deployment killed at each of its external steps is picked up again after the restart
// and completes.
TEST(CrashTest, DeploymentKilledAtEachStepCompletesAfterRestart) {
  Service svc;
  const std::string d = svc.dir().string();
  // Each stand-in records its call and its process ID; with a marker file for its step it
  // sleeps instead of finishing, so that the service can be killed in the middle of it.
  svc.Tool("docker", "echo \"$@\" >> '" + d + "/docker.calls'\necho $$ > '" + d +
                         "/'$1.pid\n"
                         "if [ -f '" +
                         d + "/'$1.sleep ]; then exec sleep 60; fi\nexit 0");
  svc.Tool("kubectl", "cat > /dev/null\necho $$ > '" + d +
                          "/apply.pid'\n"
                          "if [ -f '" +
                          d + "/apply.sleep' ]; then exec sleep 60; fi\nexit 0");
  const std::string url = testsupport::MakeBareRepo(svc.dir() / "shop.git");
  const std::int64_t id = testsupport::UniqueRepoID();
  PlantRow(svc.dbPath(), id, url, "need_to_deploy");
  for (const std::string step : {"build", "push", "apply"}) {
    SCOPED_TRACE(step);
    testsupport::WriteFile(svc.dir() / (step + ".sleep"), "");
    const fs::path pid_file = svc.dir() / (step + ".pid");
    fs::remove(pid_file);
    ASSERT_TRUE(svc.StartHealthy()) << svc.Log();
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 30s))
        << svc.Log();
    EXPECT_EQ(svc.Status(id), "deploying");
    svc.Kill();
    ::kill(std::stoi(testsupport::ReadFile(pid_file)), SIGKILL);  // the orphaned stand-in
    fs::remove(svc.dir() / (step + ".sleep"));
    EXPECT_EQ(IntegrityCheck(svc.dbPath()), "ok");
  }
  ASSERT_TRUE(svc.StartHealthy()) << svc.Log();
  EXPECT_TRUE(testsupport::WaitFor([&] { return svc.Status(id) == "deployed"; }, 30s))
      << svc.Status(id);
  const std::string log = svc.Log();
  std::size_t recovered = 0;
  const std::string line = "Recovered interrupted deployment of repo " + std::to_string(id);
  for (std::size_t p = 0; (p = log.find(line, p)) != std::string::npos; p += line.size()) {
    ++recovered;
  }
  EXPECT_EQ(recovered, 3u) << log;
  // Built on every run, pushed on the three that got past the build.
  const std::string calls = testsupport::ReadFile(svc.dir() / "docker.calls");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 4 + 3) << calls;
  EXPECT_TRUE(svc.Healthy());
  std::error_code ec;
  fs::remove_all("/tmp/repo-" + std::to_string(id), ec);
}

// A step's own children (here a background sleep of a stand-in) end with the step: after a
// SIGKILL of the service left them running, at the next start, before the job runs again in
// the same clone directory; at the service's stop; at the step's time limit; at a cancel.
class StepChildrenTest : public ::testing::Test {
 protected:
  // A service whose stand-in docker build starts a grandchild and waits for it, with a
  // deployment to run, in a WORK_DIR of its own.
  void SetUp() override {
    fs::create_directory(work_);
    svc_.Tool("docker", hanging("build"));
    url_ = testsupport::MakeBareRepo(svc_.dir() / "shop.git");
    PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
    opts_.env["WORK_DIR"] = work_.string();
  }
  // A stand-in body that, called with `step` first, writes its pid to "leader", starts a
  // grandchild, writes the grandchild's pid to "grandchild" and waits for it.
  [[nodiscard]] std::string hanging(const std::string& step) const {
    const std::string d = svc_.dir().string();
    std::string body = "if [ \"$1\" = " + step + " ]; then\n";
    body += "  echo $$ > '" + d + "/leader'\n";
    body += "  sleep 1000 >/dev/null 2>&1 &\n";
    body += "  echo $! > '" + d + "/grandchild.new'\n";
    body += "  mv '" + d + "/grandchild.new' '" + d + "/grandchild'\n";
    body += "  wait\nfi\nexit 0";
    return body;
  }
  void TearDown() override {
    svc_.Kill();
    for (const pid_t pid : started_) {
      if (pid > 1 && !testsupport::ProcessGone(pid)) ::kill(pid, SIGKILL);
    }
  }

  // Starts the service; the build's leader and grandchild once both run.
  std::pair<pid_t, pid_t> startBuild() {
    fs::remove(svc_.dir() / "grandchild");
    EXPECT_TRUE(svc_.StartHealthy(opts_)) << svc_.Log();
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return testsupport::PidInFile(svc_.dir() / "grandchild") > 0; }, 30s))
        << svc_.Log();
    const std::pair<pid_t, pid_t> pids{testsupport::PidInFile(svc_.dir() / "leader"),
                                       testsupport::PidInFile(svc_.dir() / "grandchild")};
    started_.insert(started_.end(), {pids.first, pids.second});
    return pids;
  }
  static bool gone(pid_t pid) {
    return testsupport::WaitFor([&] { return testsupport::ProcessGone(pid); }, 10s);
  }
  // The list of groups in use names none (its two header lines only).
  void expectNoGroupListed() const {
    const std::string list = testsupport::ReadFile(work_ / ".korvane-process-groups");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  }

  // A database of its own for each case of a test.
  [[nodiscard]] fs::path dbPath(const std::string& name) const {
    return svc_.dir() / (name + ".db");
  }

  Service svc_;
  const fs::path work_ = svc_.dir() / "work";
  std::string url_;
  const std::int64_t id_ = testsupport::UniqueRepoID();
  StartOptions opts_;
  std::vector<pid_t> started_;
};

TEST_F(StepChildrenTest, KilledAtRestartAfterSigkillAndAtStop) {
  const auto [leader, grandchild] = startBuild();
  svc_.Kill();
  EXPECT_FALSE(testsupport::ProcessGone(leader));  // what the crash left running
  EXPECT_FALSE(testsupport::ProcessGone(grandchild));
  const auto [new_leader, new_grandchild] = startBuild();  // the interrupted deployment again
  EXPECT_TRUE(testsupport::ProcessGone(leader)) << "before the job ran again";
  EXPECT_TRUE(testsupport::ProcessGone(grandchild));
  EXPECT_NE(svc_.Log().find("killed 1 process group(s) left running by an earlier run in " +
                            work_.string()),
            std::string::npos)
      << svc_.Log();
  EXPECT_EQ(svc_.Stop(), 0);
  EXPECT_TRUE(gone(new_leader));
  EXPECT_TRUE(gone(new_grandchild)) << "after the stop";
  expectNoGroupListed();
}

TEST_F(StepChildrenTest, KilledAtTheTimeLimit) {
  // git's own helper (git-remote-http) is such a child of the clone.
  struct Case {
    std::string tool, step, setting, error;
  };
  const Case cases[] = {
      {"docker", "build", "BUILD_TIMEOUT", "docker build failed: timed out after 2s"},
      {"git", "clone", "CLONE_TIMEOUT", "git clone timed out after 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    svc_.Kill();
    PlantRow(dbPath(c.step), id_, url_, "need_to_deploy");
    svc_.Tool("docker", c.tool == "docker" ? hanging(c.step) : "exit 0");
    if (c.tool == "git") svc_.Tool("git", hanging(c.step));  // the real git until then
    opts_.env = {
        {"WORK_DIR", work_.string()}, {"DB_PATH", dbPath(c.step).string()}, {c.setting, "2"}};
    const auto [leader, grandchild] = startBuild();
    std::string record;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          const std::optional<Reply> r =
              Request(svc_.port(), "GET", "/api/repos/" + std::to_string(id_));
          record = r ? r->body : "";
          return record.find("\"last_error\":\"" + c.error + "\"") != std::string::npos;
        },
        30s))
        << record;
    EXPECT_TRUE(gone(leader));
    EXPECT_TRUE(gone(grandchild));
    EXPECT_EQ(svc_.Stop(), 0);
    expectNoGroupListed();
  }
}

// A delete (CLUSTER_LIFECYCLE=on) cancels the running job: the build's grandchild ends too.
TEST_F(StepChildrenTest, KilledAtACancel) {
  opts_.env["CLUSTER_LIFECYCLE"] = "on";
  const auto [leader, grandchild] = startBuild();
  const std::optional<Reply> deleted =
      Request(svc_.port(), "DELETE", "/api/repos/" + std::to_string(id_));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(gone(grandchild));
  EXPECT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deleted"; }, 30s))
      << svc_.Status(id_);
  EXPECT_TRUE(svc_.Healthy());
  expectNoGroupListed();
}

}  // namespace
}  // namespace korvane::reliability
