// The service binary with CLUSTER_LIFECYCLE: the unique image tag, pushes during a build,
// rollback without a build, and the rollout gate; stand-in docker and kubectl recording their
// arguments, the real git on a local repository.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

// HMAC-SHA256 of kHookBody under kHookSecret.
constexpr std::string_view kHookSecret = "key";
constexpr std::string_view kHookBody = "The quick brown fox jumps over the lazy dog";
constexpr std::string_view kHookSignature =
    "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";

struct Reply {
  int status = 0;
  std::string body;
};

std::optional<Reply> request(int port, const std::string& method, const std::string& target,
                             const std::string& body = "", const std::string& extra = "") {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  req += extra;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (resp.size() < 12) return std::nullopt;
  const size_t head_end = resp.find("\r\n\r\n");
  return Reply{std::stoi(resp.substr(9, 3)),
               head_end == std::string::npos ? "" : resp.substr(head_end + 4)};
}

struct Row {
  std::int64_t number = 0;
  std::string kind, state, note, image, error;
};

class DeployActionsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(testsupport::MigrationsDir(), dir_.path() / "migrations");
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    const std::string rec = dir_.str();
    testsupport::WriteScript(bin_ / "git",
                             "echo \"$@\" >> " + rec + "/git.calls\nexec /usr/bin/git \"$@\"\n");
    // docker: one line per call; a build waits while <rec>/hold exists.
    testsupport::WriteScript(bin_ / "docker",
                             "echo \"$@\" >> " + rec +
                                 "/docker.calls\n"
                                 "if [ \"$1\" = build ]; then\n"
                                 "  n=0; while [ -e " +
                                 rec +
                                 "/hold ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                                 "fi\nexit 0\n");
    // kubectl: one line per call, the last apply's input kept; <rec>/<subcommand>.exit sets
    // the status.
    testsupport::WriteScript(bin_ / "kubectl", "echo \"$@\" >> " + rec +
                                                   "/kubectl.calls\n"
                                                   "if [ \"$1\" = apply ]; then /bin/cat > " +
                                                   rec +
                                                   "/kubectl.stdin; fi\n"
                                                   "if [ -e " +
                                                   rec + "/$1.exit ]; then exit $(cat " + rec +
                                                   "/$1.exit); fi\n"
                                                   "exit 0\n");
    url_ = testsupport::MakeBareRepo(dir_.path() / "shop.git");
    port_ = testsupport::FreePort();
    // The next ID the service assigns is unique to this process (clone directories live in
    // WORK_DIR, which is ours anyway).
    testsupport::ApplyMigrations(dir_.path() / "korvane.db");
    const std::int64_t id = testsupport::UniqueRepoID();
    planted_app_ = "repo-" + std::to_string(id) + "-x";
    sql("INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, last_error, "
        "created_at, updated_at) VALUES (" +
        std::to_string(id) +
        ", 'x', 'deleted', 'u', 'python', NULL, NULL, '2024-01-01 00:00:00+00:00', "
        "'2024-01-01 00:00:00+00:00')");
    fs::create_directory(dir_.path() / "work");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void sql(const std::string& statement) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.str() + "/korvane.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  std::vector<Row> rows(std::int64_t repo_id) {
    std::vector<Row> out;
    sqlite3* raw = nullptr;
    if (sqlite3_open((dir_.str() + "/korvane.db").c_str(), &raw) != SQLITE_OK) return out;
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT number, kind, state, COALESCE(note, ''), COALESCE(image_tag, ''), "
                       "COALESCE(error, '') FROM deployments WHERE repo_id = ? ORDER BY number",
                       -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, repo_id);
    auto text = [&](int col) {
      const unsigned char* t = sqlite3_column_text(stmt, col);
      return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.push_back(
          Row{sqlite3_column_int64(stmt, 0), text(1), text(2), text(3), text(4), text(5)});
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
  }

  std::string status(std::int64_t id) {
    std::optional<Reply> r = request(port_, "GET", "/api/repos/" + std::to_string(id));
    if (!r || r->status != 200) return "";
    const std::size_t at = r->body.find("\"status\":\"");
    if (at == std::string::npos) return "";
    const std::size_t from = at + 10;
    return r->body.substr(from, r->body.find('"', from) - from);
  }

  // The finished rows, once `count` rows exist and none is running.
  bool waitRows(std::int64_t id, std::size_t count) {
    return testsupport::WaitFor(
        [&] {
          const std::vector<Row> r = rows(id);
          if (r.size() != count) return false;
          for (const Row& row : r) {
            if (row.state == "running") return false;
          }
          return true;
        },
        60s);
  }

  void start(std::map<std::string, std::string> env) {
    env.try_emplace("HTTP_PORT", std::to_string(port_));
    env.try_emplace("RECONCILE_TICK", "1");
    env.try_emplace("MAX_WORKERS", "1");
    env.try_emplace("WORK_DIR", dir_.str() + "/work");
    env.try_emplace("KUBECONFIG", "kube.yaml");
    env.try_emplace("NAMESPACE", "team");
    env.try_emplace("PATH", bin_.string() + ":/usr/bin:/bin");
    env.try_emplace("TZ", "UTC");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) _exit(99);
      FILE* err = std::freopen((dir_.str() + "/stderr.log").c_str(), "w", stderr);
      (void)err;
      ::clearenv();
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(KORVANE_BINARY, KORVANE_BINARY, nullptr);
      _exit(127);
    }
    ASSERT_TRUE(testsupport::WaitFor([&] {
      std::optional<Reply> r = request(port_, "GET", "/health");
      return r && r->status == 200;
    }));
  }

  std::int64_t create() {
    std::optional<Reply> r =
        request(port_, "POST", "/api/repos",
                R"({"repo_url":")" + url_ + R"(","user_id":"u","type":"nodejs"})");
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no reply");
    if (!r) return 0;
    const std::size_t at = r->body.find("\"id\":");
    return at == std::string::npos ? 0 : std::stoll(r->body.substr(at + 5));
  }

  // A new commit on the bare repository's branch.
  void commit(const std::string& file) {
    const std::string work = dir_.str() + "/shop.git.work";
    ASSERT_EQ(testsupport::Shell("set -e; cd '" + work + "' && echo x > '" + file +
                                 "' && git add . && git -c user.name=t -c "
                                 "user.email=t@example.invalid commit -q -m more && git push -q '" +
                                 dir_.str() + "/shop.git' HEAD"),
              0);
  }
  std::string headShort() {
    const std::string out = dir_.str() + "/head";
    EXPECT_EQ(testsupport::Shell("git -C '" + dir_.str() + "/shop.git' rev-parse --short HEAD > '" +
                                 out + "'"),
              0);
    std::string h = ReadFile(out);
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }
  std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  testsupport::TempDir dir_;
  fs::path bin_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string planted_app_;  // the planted row's app: with the setting on, its delete runs
};

// The lines of `calls` that are not about `app`.
std::string without(const std::string& calls, const std::string& app) {
  std::string out;
  std::size_t from = 0;
  while (from < calls.size()) {
    const std::size_t end = calls.find('\n', from);
    const std::string line = calls.substr(from, end == std::string::npos ? end : end - from + 1);
    if (line.find("app=" + app + " ") == std::string::npos) out += line;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

TEST_F(DeployActionsServiceTest, UniqueTagPushesDuringABuildAndRollbackWithoutBuild) {
  start({{"CLUSTER_LIFECYCLE", "on"}, {"WEBHOOK_SECRET", std::string(kHookSecret)}});
  const std::string first = headShort();
  testsupport::WriteFile(dir_.path() / "hold", "");
  const std::int64_t id = create();
  ASSERT_GT(id, 0);
  const std::string latest = "korvane/shop-" + std::to_string(id) + ":latest";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return ReadFile(dir_.path() / "docker.calls").find("build") != std::string::npos; },
      30s));

  // Two pushes while the first build runs: the first job keeps its course, one more follows.
  commit("second.txt");
  const std::string second = headShort();
  ASSERT_NE(first, second);
  const std::string hook = "/api/repos/" + std::to_string(id) + "/hooks/push";
  const std::string signed_by = "X-Hub-Signature-256: " + std::string(kHookSignature) + "\r\n";
  for (int i = 0; i < 2; ++i) {
    std::optional<Reply> r = request(port_, "POST", hook, std::string(kHookBody), signed_by);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202) << r->body;
  }
  EXPECT_EQ(status(id), "deploying");
  fs::remove(dir_.path() / "hold");
  ASSERT_TRUE(waitRows(id, 2));
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(id) == "deployed"; }, 30s));
  // No third job comes of the two pushes (three reconciler ticks).
  std::this_thread::sleep_for(3s);
  std::vector<Row> r = rows(id);
  ASSERT_EQ(r.size(), 2u);
  const std::string image1 = "korvane/shop-" + std::to_string(id) + ":" + first;
  const std::string image2 = "korvane/shop-" + std::to_string(id) + ":" + second;
  EXPECT_EQ(r[0].kind, "build");
  EXPECT_EQ(r[0].state, "succeeded");
  EXPECT_EQ(r[0].image, image1);
  EXPECT_EQ(r[1].state, "succeeded");
  EXPECT_EQ(r[1].image, image2);
  const std::string clone = dir_.str() + "/work/repo-" + std::to_string(id);
  const std::string one_build =
      "build -t " + latest + " " + clone + "\npush " + latest + "\ntag " + latest + " ";
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls"), one_build + image1 + "\npush " + image1 + "\n" +
                                                        one_build + image2 + "\npush " + image2 +
                                                        "\n");
  EXPECT_NE(ReadFile(dir_.path() / "kubectl.stdin").find("image: " + image2), std::string::npos);

  // Rollback to #1: the manifests with its image, no clone and no build.
  const std::string docker_before = ReadFile(dir_.path() / "docker.calls");
  const std::size_t clones_before = count(ReadFile(dir_.path() / "git.calls"), "clone");
  std::optional<Reply> rb =
      request(port_, "POST", "/api/repos/" + std::to_string(id) + "/deployments/1/rollback");
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->status, 202) << rb->body;
  ASSERT_TRUE(waitRows(id, 3));
  r = rows(id);
  EXPECT_EQ(r[2].kind, "rollback");
  EXPECT_EQ(r[2].note, "rollback of #1");
  EXPECT_EQ(r[2].state, "succeeded") << r[2].error;
  EXPECT_EQ(r[2].image, image1);
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls"), docker_before);
  EXPECT_EQ(count(ReadFile(dir_.path() / "git.calls"), "clone"), clones_before);
  EXPECT_NE(ReadFile(dir_.path() / "kubectl.stdin").find("image: " + image1), std::string::npos);
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(id) == "deployed"; }, 30s));
}

TEST_F(DeployActionsServiceTest, PushNeverBringsBackAStoppedOrDeletedApp) {
  start({{"CLUSTER_LIFECYCLE", "on"}, {"WEBHOOK_SECRET", std::string(kHookSecret)}});
  const std::string signed_by = "X-Hub-Signature-256: " + std::string(kHookSignature) + "\r\n";
  const auto push = [&](std::int64_t id) {
    return request(port_, "POST", "/api/repos/" + std::to_string(id) + "/hooks/push",
                   std::string(kHookBody), signed_by);
  };
  // Every row finished, the newest of the kind a stop or delete makes.
  const auto settled = [&](std::int64_t id, std::string_view kind) {
    return testsupport::WaitFor(
        [&] {
          const std::vector<Row> r = rows(id);
          if (r.empty() || r.back().kind != kind) return false;
          return std::none_of(r.begin(), r.end(),
                              [](const Row& row) { return row.state == "running"; });
        },
        60s);
  };
  const std::int64_t stopped = create();
  ASSERT_TRUE(waitRows(stopped, 1));
  const std::int64_t deleted = create();
  ASSERT_TRUE(waitRows(deleted, 1));
  ASSERT_TRUE(request(port_, "POST", "/api/repos/" + std::to_string(stopped) + "/stop"));
  ASSERT_TRUE(request(port_, "DELETE", "/api/repos/" + std::to_string(deleted)));
  ASSERT_TRUE(settled(stopped, "stop"));
  ASSERT_TRUE(settled(deleted, "delete"));

  // A push while a build runs is kept for the job's end; a stop then cancels the job, and
  // the kept push does not start it again.
  testsupport::WriteFile(dir_.path() / "hold", "");
  const std::int64_t busy = create();
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(busy) == "deploying"; }, 30s));
  std::optional<Reply> r = push(busy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  ASSERT_TRUE(request(port_, "POST", "/api/repos/" + std::to_string(busy) + "/stop"));
  fs::remove(dir_.path() / "hold");
  ASSERT_TRUE(settled(busy, "stop"));
  EXPECT_EQ(rows(busy).front().state, "cancelled");

  const std::string docker_before = ReadFile(dir_.path() / "docker.calls");
  const std::string kubectl_before = ReadFile(dir_.path() / "kubectl.calls");
  const std::map<std::int64_t, std::string> halted = {
      {stopped, "stopped"}, {deleted, "deleted"}, {busy, "stopped"}};
  std::map<std::int64_t, std::size_t> rows_before;
  for (const auto& [id, was] : halted) {
    rows_before[id] = rows(id).size();
    r = push(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << id;
    EXPECT_EQ(r->body, "ignored: repository is " + was + "\n");
    EXPECT_EQ(status(id), was);
  }
  // A later registration is deployed: the worker and the reconciler have passed since.
  const std::int64_t later = create();
  ASSERT_TRUE(waitRows(later, 1));
  for (const auto& [id, was] : halted) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), was);
    EXPECT_EQ(rows(id).size(), rows_before[id]);
  }
  // The only build and apply since are the later registration's.
  const std::string latest = "korvane/shop-" + std::to_string(later) + ":latest";
  const std::string docker_since =
      ReadFile(dir_.path() / "docker.calls").substr(docker_before.size());
  EXPECT_EQ(count(docker_since, "build "), 1u) << docker_since;
  EXPECT_NE(docker_since.find("build -t " + latest), std::string::npos) << docker_since;
  const std::string kubectl_since =
      ReadFile(dir_.path() / "kubectl.calls").substr(kubectl_before.size());
  EXPECT_EQ(count(kubectl_since, "apply "), 1u) << kubectl_since;
  EXPECT_EQ(count(kubectl_since, "scale "), 0u) << kubectl_since;
}

TEST_F(DeployActionsServiceTest, RolloutThatDoesNotCompleteFailsTheDeployment) {
  testsupport::WriteFile(dir_.path() / "rollout.exit", "1");
  start({{"CLUSTER_LIFECYCLE", "on"}, {"ROLLOUT_TIMEOUT", "5"}});
  const std::int64_t id = create();
  ASSERT_TRUE(waitRows(id, 1));
  const std::vector<Row> r = rows(id);
  EXPECT_EQ(r[0].state, "failed");
  EXPECT_EQ(r[0].error, "rollout did not complete: exit status 1");
  const std::string app = "repo-" + std::to_string(id) + "-shop";
  EXPECT_EQ(without(ReadFile(dir_.path() / "kubectl.calls"), planted_app_),
            "apply -f - --kubeconfig kube.yaml --namespace team\nrollout status deployment/" + app +
                " --timeout=5s --kubeconfig kube.yaml --namespace team\n");
  EXPECT_EQ(status(id), "err");
}

TEST_F(DeployActionsServiceTest, SettingOffKeepsTheCallsAndRefusesTheRoutes) {
  start({{"WEBHOOK_SECRET", std::string(kHookSecret)}, {"ROLLOUT_TIMEOUT", "5"}});
  const std::int64_t id = create();
  ASSERT_TRUE(waitRows(id, 1));
  const std::string latest = "korvane/shop-" + std::to_string(id) + ":latest";
  const std::string clone = dir_.str() + "/work/repo-" + std::to_string(id);
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls"),
            "build -t " + latest + " " + clone + "\npush " + latest + "\n");
  EXPECT_EQ(ReadFile(dir_.path() / "kubectl.calls"),
            "apply -f - --kubeconfig kube.yaml --namespace team\n");
  EXPECT_EQ(rows(id)[0].image, latest);
  const std::string base = "/api/repos/" + std::to_string(id);
  const std::string signed_by = "X-Hub-Signature-256: " + std::string(kHookSignature) + "\r\n";
  for (const std::string path : {"/redeploy", "/hooks/push", "/deployments/1/rollback"}) {
    std::optional<Reply> r = request(port_, "POST", base + path, std::string(kHookBody), signed_by);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->body, "Invalid action\n") << path;
  }
}

}  // namespace
}  // namespace korvane
