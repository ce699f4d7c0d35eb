// An app's settings reaching the cluster with CLUSTER_LIFECYCLE=on, over the built service
// with stand-in docker and kubectl and the real git: each manifest variant the stand-in was
// given, byte for byte; a scale and a change of settings carried out as history rows; a
// stopped app keeping its replicas for its restart; a scale and a change asked before a SIGKILL
// carried out once after the restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/k8s/manifests.h"
#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIssuer = "letsencrypt-prod";

class AppSettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(svc_.dir() / "work");
    // kubectl records every call; each apply's manifest goes to applied.<n>.yaml; every call
    // fails while kubectl.fail exists.
    const std::string d = svc_.dir().string();
    svc_.Tool("kubectl",
              "D='" + d +
                  "'\n"
                  "if [ \"$1\" = apply ]; then\n"
                  "  n=$(ls \"$D\" | grep -c '^applied\\.')\n"
                  "  cat > \"$D/applied.$n.yaml\"\n"
                  "fi\n"
                  "echo \"$*\" >> \"$D/kubectl.calls\"\n"
                  "echo \"kubectl did $1\"\n"
                  "if [ -f \"$D/kubectl.fail\" ]; then echo 'error: boom' >&2; exit 1; fi\n"
                  "exit 0");
    url_ = testsupport::MakeBareRepo(svc_.dir() / "app.git");
    id_ = testsupport::UniqueRepoID();
    app_ = "repo-" + std::to_string(id_) + "-app";
  }

  StartOptions options(bool slow = false) const {
    StartOptions o;
    o.env["WORK_DIR"] = (svc_.dir() / "work").string();
    o.env["KUBECONFIG"] = "kube.yaml";
    o.env["NAMESPACE"] = "apps";
    o.env["LIFECYCLE_RETRY"] = "1";
    o.env["CLUSTER_LIFECYCLE"] = "on";
    o.env["TLS_CLUSTER_ISSUER"] = std::string(kIssuer);
    if (slow) o.env["RECONCILE_TICK"] = "3600";  // no pass after the first
    return o;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(testsupport::ReadFile(svc_.dir() / "kubectl.calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string call(const std::string& head) const {
    return head + " --kubeconfig kube.yaml --namespace apps";
  }
  std::string applied(int n) const {
    return testsupport::ReadFile(svc_.dir() / ("applied." + std::to_string(n) + ".yaml"));
  }
  bool waitCalls(std::size_t n) const {
    return testsupport::WaitFor([&] { return calls().size() >= n; }, 30s);
  }
  std::string base() const { return "/api/repos/" + std::to_string(id_); }
  int send(const std::string& method, const std::string& target, const std::string& body) {
    std::optional<Reply> r = Request(svc_.port(), method, target, body);
    return r ? r->status : 0;
  }
  // The row `number` of the history: "<kind> <state>", or "" while absent.
  std::string row(std::int64_t number) const {
    std::optional<Reply> r = Request(svc_.port(), "GET", base() + "/deployments");
    if (!r) return "";
    const std::size_t at = r->body.find("{\"number\":" + std::to_string(number) + ",");
    if (at == std::string::npos) return "";
    const std::string d = r->body.substr(at, r->body.find('}', at) - at + 1);
    return testsupport::Field(d, "kind") + " " + testsupport::Field(d, "state");
  }
  bool waitRow(std::int64_t number, const std::string& want) const {
    return testsupport::WaitFor([&] { return row(number) == want; }, 30s);
  }
  // The manifest the service applies for the record as it is stored now, with `settings`.
  std::string expected(const model::AppSettings& settings) const {
    std::optional<Reply> r = Request(svc_.port(), "GET", base());
    EXPECT_TRUE(r.has_value());
    const std::string body = r ? r->body : "";
    const model::Repo repo{.id = id_,
                           .repo_url = testsupport::Field(body, "repo_url"),
                           .user_id = testsupport::Field(body, "user_id"),
                           .type = testsupport::Field(body, "type")};
    return k8s::GenerateFullManifest(repo, testsupport::Field(body, "image_tag"),
                                     k8s::kIngressBaseDomain, settings, kIssuer);
  }

  Service svc_;
  std::string url_;
  std::int64_t id_ = 0;
  std::string app_;
};

TEST_F(AppSettingsServiceTest, ChangesReachTheClusterAsApplyAndScaleRows) {
  PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(waitRow(1, "build succeeded")) << svc_.Log();
  // An app without settings: the manifests it always had.
  EXPECT_EQ(applied(0), expected(model::AppSettings{}));

  const std::string change =
      R"({"replicas":2,"resources":{"requests":{"cpu":"150m"},"limits":{"memory":"1Gi"}},)"
      R"("health":{"path":"/healthz","initial_delay":5},"domains":["shop.example.com"],"tls":true})";
  ASSERT_EQ(send("PATCH", base() + "/settings", change), 200);
  ASSERT_TRUE(waitRow(2, "apply succeeded")) << svc_.Log();
  const model::AppSettings full{
      .replicas = 2,
      .resources = {.cpu_request = "150m",
                    .memory_request = "64Mi",
                    .cpu_limit = "200m",
                    .memory_limit = "1Gi"},
      .health = model::HealthCheck{.path = "/healthz", .initial_delay = 5},
      .domains = {"shop.example.com"},
      .tls = true};
  // The request above its limit is refused; the rest is applied as one.
  EXPECT_EQ(send("PATCH", base() + "/settings", R"({"resources":{"requests":{"cpu":"1"}}})"), 400);
  EXPECT_EQ(applied(1), expected(full));

  ASSERT_EQ(send("POST", base() + "/scale", R"({"replicas":4})"), 200);
  ASSERT_TRUE(waitRow(3, "scale succeeded")) << svc_.Log();

  // Stopped, the app keeps its count: a scale waits, and the restart brings it back with it.
  ASSERT_EQ(send("POST", base() + "/stop", ""), 200);
  ASSERT_TRUE(waitRow(4, "stop succeeded")) << svc_.Log();
  ASSERT_EQ(send("POST", base() + "/scale", R"({"replicas":3})"), 200);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(row(5), "");
  ASSERT_EQ(send("POST", base() + "/restart", ""), 200);
  ASSERT_TRUE(waitRow(5, "restart succeeded")) << svc_.Log();
  // Running again, the waiting scale is carried out (to the same count).
  ASSERT_TRUE(waitRow(6, "scale succeeded")) << svc_.Log();
  std::this_thread::sleep_for(2s);
  const std::vector<std::string> want = {
      "apply -f - --kubeconfig kube.yaml --namespace apps",
      "apply -f - --kubeconfig kube.yaml --namespace apps",
      call("scale deployment/" + app_ + " --replicas=4"),
      call("scale deployment/" + app_ + " --replicas=0"),
      call("scale deployment/" + app_ + " --replicas=3"),
      call("rollout restart deployment/" + app_),
      call("scale deployment/" + app_ + " --replicas=3"),
  };
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(row(7), "");
}

TEST_F(AppSettingsServiceTest, ScaleAndChangeAskedBeforeSigkillAreCarriedOutAfterTheRestart) {
  PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(waitRow(1, "build succeeded")) << svc_.Log();
  svc_.Kill();

  ASSERT_TRUE(svc_.StartHealthy(options(true))) << svc_.Log();
  ASSERT_EQ(send("POST", base() + "/scale", R"({"replicas":5})"), 200);
  svc_.Kill();
  EXPECT_EQ(calls().size(), 1u);
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(waitRow(2, "scale succeeded")) << svc_.Log();
  EXPECT_EQ(calls().back(), call("scale deployment/" + app_ + " --replicas=5"));

  svc_.Kill();
  ASSERT_TRUE(svc_.StartHealthy(options(true))) << svc_.Log();
  ASSERT_EQ(send("PATCH", base() + "/settings", R"({"domains":["shop.example.com"]})"), 200);
  svc_.Kill();
  EXPECT_EQ(calls().size(), 2u);
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(waitRow(3, "apply succeeded")) << svc_.Log();
  EXPECT_EQ(applied(1), expected({.replicas = 5, .domains = {"shop.example.com"}}));
  // Done once: later passes and another start do nothing more.
  std::this_thread::sleep_for(3s);
  svc_.Kill();
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(row(4), "");
}

TEST_F(AppSettingsServiceTest, FailingApplyIsRetriedInItsOwnRow) {
  PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(waitRow(1, "build succeeded")) << svc_.Log();
  testsupport::WriteFile(svc_.dir() / "kubectl.fail", "");
  ASSERT_EQ(send("PATCH", base() + "/settings", R"({"health":{"path":"/up"}})"), 200);
  // The first attempt and its retry, in one row that says so.
  ASSERT_TRUE(waitCalls(3)) << svc_.Log();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::optional<Reply> r = Request(svc_.port(), "GET", base() + "/deployments/2/log");
    return r && r->body.find(" korvane apply attempt 2\n") != std::string::npos &&
           row(2) == "apply failed";
  })) << svc_.Log();
  std::optional<Reply> failed = Request(svc_.port(), "GET", base() + "/deployments/2/log");
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->body.find(" kubectl error: boom\n"), std::string::npos) << failed->body;
  EXPECT_NE(failed->body.find(" korvane apply failed: exit status 1\n"), std::string::npos);
  EXPECT_EQ(svc_.Status(id_), "deployed");  // the app runs on as it was
  fs::remove(svc_.dir() / "kubectl.fail");
  ASSERT_TRUE(waitRow(2, "apply succeeded")) << svc_.Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(row(3), "");
  // Every call here is an apply: the last one's manifest has the check.
  const std::size_t last = calls().size() - 1;
  EXPECT_NE(applied(static_cast<int>(last)).find("            path: /up\n"), std::string::npos);
}

}  // namespace
// An app with variables keeps them through a change of its settings: the apply carries the
// Secret and the container's envFrom, as its deployments and its variables' own job do.
TEST_F(AppSettingsServiceTest, ApplyOfASettingsChangeCarriesTheVariables) {
  PlantRow(svc_.dbPath(), id_, url_, "need_to_deploy");
  ASSERT_TRUE(svc_.StartHealthy(options())) << svc_.Log();
  ASSERT_TRUE(waitRow(1, "build succeeded")) << svc_.Log();
  ASSERT_EQ(send("PUT", base() + "/env/GREETING", R"({"value":"hello"})"), 201);
  ASSERT_TRUE(waitRow(2, "env succeeded")) << svc_.Log();
  ASSERT_EQ(send("PATCH", base() + "/settings", R"({"domains":["shop.example.com"]})"), 200);
  ASSERT_TRUE(waitRow(3, "apply succeeded")) << svc_.Log();
  const std::string last = applied(2);
  EXPECT_TRUE(last.starts_with("apiVersion: v1\nkind: Secret\n")) << last;
  EXPECT_NE(last.find("  \"GREETING\": \"aGVsbG8=\"\n"), std::string::npos) << last;
  EXPECT_NE(
      last.find("        envFrom:\n        - secretRef:\n            name: " + app_ + "-env\n"),
      std::string::npos)
      << last;
  EXPECT_NE(last.find("  - host: shop.example.com\n"), std::string::npos) << last;
}

}  // namespace korvane::reliability
