// Preview environments over the built service with CLUSTER_LIFECYCLE=on: the real git on a
// local bare repository with a branch and refs/pull/7/head, stand-in docker and kubectl
// recording their calls. Pull requests opened, synchronized and closed through the signed hook
// URL; the limit, the fork refusal and a ref git cannot find; the TTL's teardown; a teardown
// cut off by SIGKILL carried out after the restart.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSecret = "preview-hook-secret";

std::string hmac(std::string_view body) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &n);
  std::string hex = "sha256=";
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::string pullRequest(std::string_view action, int number, std::string_view head = "acme/shop") {
  return fmt::format(
      R"({{"action":"{}","number":{},"pull_request":{{"head":{{"repo":{{"full_name":"{}"}}}},)"
      R"("base":{{"repo":{{"full_name":"acme/shop"}}}}}}}})",
      action, number, head);
}

struct Row {
  std::string kind, state, note, error;
};

class PreviewServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = svc_.dir().string();
    fs::create_directory(svc_.dir() / "work");
    // docker records each call; a build waits while docker.hold exists.
    svc_.Tool("docker", "D='" + d +
                            "'\necho \"$*\" >> \"$D/docker.calls\"\n"
                            "if [ \"$1\" = build ]; then n=0; while [ -e \"$D/docker.hold\" ] && "
                            "[ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; fi\nexit 0");
    // kubectl records each call and the last apply's input; a delete waits while
    // kubectl.hold exists.
    svc_.Tool("kubectl", "D='" + d +
                             "'\necho \"$*\" >> \"$D/kubectl.calls\"\n"
                             "if [ \"$1\" = apply ]; then cat > \"$D/apply.in\"; fi\n"
                             "if [ \"$1\" = delete ]; then while [ -e \"$D/kubectl.hold\" ]; do "
                             "sleep 0.05; done; fi\nexit 0");
    url_ = testsupport::MakeBareRepo(svc_.dir() / "shop.git");
    work_ = d + "/shop.git.work";
    // A branch and a pull request's head, each a commit of its own.
    push("feature", "refs/heads/feature");
    push("pr7", "refs/pull/7/head");
    id_ = testsupport::UniqueRepoID();
    PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
  }

  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << svc_.Log();
  }

  // A new commit of `file` pushed to `ref`.
  void push(const std::string& file, const std::string& ref) {
    ASSERT_EQ(testsupport::Shell("set -e; cd '" + work_ + "' && git checkout -q --detach && echo " +
                                 file + " > " + file +
                                 " && git add . && git -c user.name=t -c user.email=t@x.invalid "
                                 "commit -q -m " +
                                 file + " && git push -q -f '" + svc_.dir().string() +
                                 "/shop.git' HEAD:" + ref),
              0);
  }
  std::string shortOf(const std::string& ref) {
    const fs::path out = svc_.dir() / "rev";
    EXPECT_EQ(
        testsupport::Shell("git -C '" + svc_.dir().string() + "/shop.git' rev-parse --short " +
                           ref + " > '" + out.string() + "'"),
        0);
    std::string h = testsupport::ReadFile(out);
    while (!h.empty() && h.back() == '\n') h.pop_back();
    return h;
  }

  void start(std::map<std::string, std::string> extra = {}) {
    StartOptions o;
    o.env = {{"CLUSTER_LIFECYCLE", "on"},
             {"WEBHOOK_SECRET", std::string(kSecret)},
             {"WORK_DIR", (svc_.dir() / "work").string()},
             {"KUBECONFIG", "kube.yaml"},
             {"NAMESPACE", "apps"},
             {"MAX_WORKERS", "2"},
             {"LIFECYCLE_RETRY", "1"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    ASSERT_TRUE(svc_.StartHealthy(o)) << svc_.Log();
  }
  void startDeployed(std::map<std::string, std::string> extra = {}) {
    start(std::move(extra));
    ASSERT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deployed"; }, 30s))
        << svc_.Status(id_);
  }

  std::string base() const { return "/api/repos/" + std::to_string(id_); }

  std::optional<testsupport::HttpReply> hook(const std::string& body,
                                             const std::string& delivery = "") {
    std::vector<std::string> headers = {"X-GitHub-Event: pull_request",
                                        "X-Hub-Signature-256: " + hmac(body)};
    if (!delivery.empty()) headers.push_back("X-GitHub-Delivery: " + delivery);
    return testsupport::Request(svc_.port(), "POST", base() + "/hooks/push", body, headers);
  }

  // The preview's JSON; empty when it is gone (404).
  std::string preview(const std::string& name) {
    std::optional<Reply> r = Request(svc_.port(), "GET", base() + "/previews/" + name);
    return r && r->status == 200 ? r->body : "";
  }
  std::string field(const std::string& name, const std::string& key) {
    const std::string p = preview(name);
    return p.empty() ? "<gone>" : testsupport::Field(p, key);
  }
  // Until the preview is in `status` with no job running for it.
  bool settled(const std::string& name, const std::string& status) {
    return testsupport::WaitFor(
        [&] {
          if (field(name, "status") != status) return false;
          for (const Row& r : rows(name)) {
            if (r.state == "running") return false;
          }
          return true;
        },
        30s);
  }

  // The preview's history, oldest first, read from the database (also once it is gone).
  std::vector<Row> rows(const std::string& name) {
    std::vector<Row> out;
    sqlite3* db = nullptr;
    if (sqlite3_open(svc_.dbPath().c_str(), &db) != SQLITE_OK) return out;
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT d.kind, d.state, COALESCE(d.note, ''), COALESCE(d.error, '') FROM "
                       "deployments d JOIN previews p ON d.repo_id = -p.id WHERE p.repo_id = ? "
                       "AND p.name = ? ORDER BY d.number",
                       -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, id_);
    sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    const auto text = [&](int c) {
      const unsigned char* t = sqlite3_column_text(stmt, c);
      return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back({text(0), text(1), text(2), text(3)});
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  std::vector<std::string> calls(const std::string& tool, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadFile(svc_.dir() / (tool + ".calls")));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  std::string app(const std::string& name) const {
    return "repo-" + std::to_string(id_) + "-" + name + "-shop";
  }
  fs::path cloneDir(const std::string& name) const {
    return svc_.dir() / "work" / ("repo-" + std::to_string(id_) + "-" + name);
  }
  std::string deleteCall(const std::string& name) const {
    return "delete deployment,service,configmap,ingress,secret -l app=" + app(name) +
           " --ignore-not-found --kubeconfig kube.yaml --namespace apps";
  }

  Service svc_;
  std::string url_;
  std::string work_;
  std::int64_t id_ = 0;
};

TEST_F(PreviewServiceTest, PullRequestOpenedSynchronizedAndClosed) {
  startDeployed();
  const std::string image = "korvane/shop-" + std::to_string(id_);
  const std::string first = shortOf("refs/pull/7/head");
  std::optional<testsupport::HttpReply> opened = hook(pullRequest("opened", 7), "d-1");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 202) << opened->body;
  EXPECT_EQ(testsupport::Field(opened->body, "name"), "pr-7");
  EXPECT_EQ(testsupport::Field(opened->body, "ref"), "refs/pull/7/head");
  ASSERT_TRUE(settled("pr-7", "deployed")) << preview("pr-7");
  EXPECT_EQ(field("pr-7", "commit"), first);
  EXPECT_EQ(field("pr-7", "image_tag"), image + ":pr-7-" + first);
  EXPECT_EQ(field("pr-7", "url"),
            "http://repo-" + std::to_string(id_) + "-pr-7.apps.korvane.local");
  // The repository's objects under the preview's names, each labelled.
  const std::string applied = testsupport::ReadFile(svc_.dir() / "apply.in");
  EXPECT_NE(applied.find("  name: " + app("pr-7") + "\n"), std::string::npos) << applied;
  EXPECT_NE(applied.find("host: repo-" + std::to_string(id_) + "-pr-7.apps.korvane.local"),
            std::string::npos);
  EXPECT_NE(applied.find("image: " + image + ":pr-7-" + first), std::string::npos);
  EXPECT_EQ(applied.find("app: repo-" + std::to_string(id_) + "-shop\n"), std::string::npos);
  EXPECT_NE(applied.find("preview: pr-7"), std::string::npos);
  EXPECT_TRUE(fs::exists(cloneDir("pr-7") / "pr7"));  // the pull request's own file
  // The redelivered event did nothing more.
  std::optional<testsupport::HttpReply> again = hook(pullRequest("opened", 7), "d-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "duplicate delivery\n");

  // Several pushes while the next build runs: one more job, at the newest commit.
  testsupport::WriteFile(svc_.dir() / "docker.hold", "");
  push("pr7b", "refs/pull/7/head");
  ASSERT_EQ(hook(pullRequest("synchronize", 7), "d-2")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field("pr-7", "status") == "deploying"; }, 30s));
  push("pr7c", "refs/pull/7/head");
  for (const char* d : {"d-3", "d-4", "d-5"}) {
    ASSERT_EQ(hook(pullRequest("synchronize", 7), d)->status, 202);
  }
  fs::remove(svc_.dir() / "docker.hold");
  const std::string last = shortOf("refs/pull/7/head");
  ASSERT_TRUE(testsupport::WaitFor([&] { return field("pr-7", "commit") == last; }, 30s));
  ASSERT_TRUE(settled("pr-7", "deployed"));
  EXPECT_EQ(calls("docker", "build -t " + image + ":pr-7-").size(), 3u);
  std::vector<Row> history = rows("pr-7");
  ASSERT_EQ(history.size(), 3u);
  for (const Row& r : history) EXPECT_EQ(r.kind + " " + r.state, "build succeeded");

  // Closed: every object deleted, the clone removed, the preview gone.
  ASSERT_EQ(hook(pullRequest("closed", 7), "d-6")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("pr-7").empty(); }, 30s));
  EXPECT_EQ(calls("kubectl", "delete "), std::vector<std::string>{deleteCall("pr-7")});
  EXPECT_FALSE(fs::exists(cloneDir("pr-7")));
  history = rows("pr-7");
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history.back().kind + " " + history.back().state + " " + history.back().note,
            "delete succeeded pull request closed");
  // The repository itself was not touched.
  EXPECT_EQ(svc_.Status(id_), "deployed");
  EXPECT_EQ(calls("docker", "build -t " + image + ":latest").size(), 1u);
}

TEST_F(PreviewServiceTest, LimitForksAndARefGitCannotFind) {
  startDeployed({{"PREVIEW_LIMIT", "2"}});
  const auto create = [&](const std::string& name, const std::string& ref) {
    std::optional<Reply> r = Request(svc_.port(), "POST", base() + "/previews",
                                     R"({"name":")" + name + R"(","ref":")" + ref + R"("})");
    return r ? std::to_string(r->status) + " " + r->body : "<no reply>";
  };
  EXPECT_EQ(create("feature", "feature").substr(0, 4), "202 ");
  EXPECT_EQ(create("nothing", "no-such-branch").substr(0, 4), "202 ");
  EXPECT_EQ(create("third", "feature"), "409 preview limit reached\n");
  EXPECT_EQ(create("feature", "main"), "409 preview name is taken\n");
  EXPECT_EQ(create("dash", "-u"), "400 ref must not start with \"-\"\n");
  std::optional<testsupport::HttpReply> fork = hook(pullRequest("opened", 9, "eve/shop"));
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->status, 200);
  EXPECT_EQ(fork->body, "fork previews are off\n");

  ASSERT_TRUE(settled("feature", "deployed"));
  EXPECT_EQ(field("feature", "commit"), shortOf("refs/heads/feature"));
  EXPECT_TRUE(fs::exists(cloneDir("feature") / "feature"));
  // git's own words on the missing ref.
  ASSERT_TRUE(settled("nothing", "err"));
  EXPECT_NE(field("nothing", "last_error").find("no-such-branch"), std::string::npos)
      << preview("nothing");
  EXPECT_EQ(field("nothing", "last_error").rfind("git fetch failed: ", 0), 0u);
  // A torn-down preview frees its place.
  ASSERT_EQ(Request(svc_.port(), "DELETE", base() + "/previews/nothing")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("nothing").empty(); }, 30s));
  EXPECT_EQ(create("third", "feature").substr(0, 4), "202 ");
}

TEST_F(PreviewServiceTest, AnUntouchedPreviewIsTornDownAfterTheTtl) {
  startDeployed({{"PREVIEW_TTL", "3"}});
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews", R"({"name":"old","ref":"feature"})")
                ->status,
            202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("old").empty(); }, 30s));
  const std::vector<Row> history = rows("old");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].kind + " " + history[0].state, "build succeeded");
  EXPECT_EQ(history[1].kind + " " + history[1].state + " " + history[1].note,
            "delete succeeded expired: untouched for 3s");
  EXPECT_EQ(calls("kubectl", "delete "), std::vector<std::string>{deleteCall("old")});
  EXPECT_FALSE(fs::exists(cloneDir("old")));
}

TEST_F(PreviewServiceTest, TeardownCutOffBySigkillIsCompletedAfterTheRestart) {
  startDeployed();
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews",
                    R"({"name":"pr-7","ref":"refs/pull/7/head"})")
                ->status,
            202);
  ASSERT_TRUE(settled("pr-7", "deployed"));
  testsupport::WriteFile(svc_.dir() / "kubectl.hold", "");
  ASSERT_EQ(Request(svc_.port(), "DELETE", base() + "/previews/pr-7")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !calls("kubectl", "delete ").empty(); }, 30s));
  svc_.Kill();
  fs::remove(svc_.dir() / "kubectl.hold");
  EXPECT_TRUE(fs::exists(cloneDir("pr-7")));  // cut off before the clone went

  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("pr-7").empty(); }, 30s));
  EXPECT_GE(calls("kubectl", "delete ").size(), 2u);
  for (const std::string& call : calls("kubectl", "delete ")) EXPECT_EQ(call, deleteCall("pr-7"));
  EXPECT_FALSE(fs::exists(cloneDir("pr-7")));
  const std::vector<Row> history = rows("pr-7");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].kind + " " + history[1].state, "delete interrupted");
  EXPECT_EQ(history[2].kind + " " + history[2].state, "delete succeeded");
}

TEST_F(PreviewServiceTest, TheRepositorysStopAndDeleteReachItsPreviews) {
  startDeployed();
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews", R"({"name":"one","ref":"feature"})")
                ->status,
            202);
  ASSERT_TRUE(settled("one", "deployed"));
  // Stopped with it, and back with it.
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/stop")->status, 200);
  ASSERT_TRUE(settled("one", "stopped"));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return !calls("kubectl", "scale deployment/" + app("one") + " ").empty(); }, 30s));
  EXPECT_EQ(
      calls("kubectl", "scale deployment/" + app("one") + " ").front(),
      "scale deployment/" + app("one") + " --replicas=0 --kubeconfig kube.yaml --namespace apps");
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/restart")->status, 200);
  ASSERT_TRUE(settled("one", "deployed"));
  EXPECT_EQ(rows("one").back().kind, "build");
  // Deleted with it: every object and the clone.
  ASSERT_EQ(Request(svc_.port(), "DELETE", base())->status, 204);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("one").empty(); }, 30s));
  EXPECT_EQ(
      calls("kubectl", "delete deployment,service,configmap,ingress,secret -l app=" + app("one")),
      std::vector<std::string>{deleteCall("one")});
  EXPECT_FALSE(fs::exists(cloneDir("one")));
  EXPECT_EQ(rows("one").back().note, "repository deleted");
}

TEST_F(PreviewServiceTest, ACreationCutOffBySigkillDeploysAfterTheRestart) {
  startDeployed();
  testsupport::WriteFile(svc_.dir() / "docker.hold", "");
  ASSERT_EQ(Request(svc_.port(), "POST", base() + "/previews", R"({"name":"mid","ref":"feature"})")
                ->status,
            202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field("mid", "status") == "deploying"; }, 30s));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return calls("docker", "build -t korvane/shop-").size() == 2; }, 30s));
  svc_.Kill();
  fs::remove(svc_.dir() / "docker.hold");
  start();
  ASSERT_TRUE(settled("mid", "deployed"));
  EXPECT_EQ(field("mid", "commit"), shortOf("refs/heads/feature"));
  const std::vector<Row> history = rows("mid");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].state, "interrupted");
  EXPECT_EQ(history[1].state, "succeeded");
}

}  // namespace
}  // namespace korvane::reliability
