#pragma once

// The built service with CLUSTER_LIFECYCLE=on for the preview tests: the real git on a local
// bare repository with a branch and refs/pull/7/head, stand-in docker and kubectl recording
// their calls, a signed hook client and readers of the previews and their history.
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

namespace fs = std::filesystem;
inline constexpr std::string_view kSecret = "preview-hook-secret";

inline std::string hmac(std::string_view body) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), out, &n);
  std::string hex = "sha256=";
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

inline std::string pullRequest(std::string_view action, int number,
                               std::string_view head = "acme/shop") {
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
    if (!conninfo_.empty()) o.env["DATABASE_URL"] = conninfo_;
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
  std::string conninfo_;  // a PostgreSQL database instead of the SQLite file, when set
  std::string url_;
  std::string work_;
  std::int64_t id_ = 0;
};

}  // namespace korvane::reliability
