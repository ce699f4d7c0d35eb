#include "internal/k8s/kubectl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/k8s/manifests.h"
#include "tests/support/testsupport.h"

namespace korvane::k8s {
namespace {

std::string errorText(const model::Status& status) {
  return status ? std::string("<ok>") : status.error().message;
}

TEST(NewKubectlClientTest, Fallbacks) {
  struct Case {
    std::string ns;
    std::string path;
    std::optional<std::string> env;
    std::string want_ns;
    std::string want_path;
  };
  const Case cases[] = {
      {"", "", std::nullopt, "default", ".env/cluster1.yaml"},
      {"", "", "", "default", ".env/cluster1.yaml"},
      {"", "", "/etc/kube/config", "default", "/etc/kube/config"},
      {"prod", "my/cfg.yaml", "/etc/kube/config", "prod", "my/cfg.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_path);
    testsupport::ScopedEnv env("KUBECONFIG", c.env);
    const KubectlClient client = NewKubectlClient(c.ns, c.path);
    EXPECT_EQ(client.namespace_name(), c.want_ns);
    EXPECT_EQ(client.kubeconfig(), c.want_path);
  }
}

// A stand-in `kubectl` in a fresh directory put first on PATH. `body` runs after it has
// recorded its arguments (one per line) into "args".
class FakeKubectl {
 public:
  explicit FakeKubectl(const std::string& body) : dir_(testsupport::MakeTempDir()), path_(dir_) {
    testsupport::WriteFile(dir_ + "/kubectl",
                           "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + dir_ + "/args\n" + body,
                           0755);
  }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  testsupport::PathPrefix path_;
};

TEST(ApplyManifestTest, PassesArgumentsAndManifestAndTagsOutput) {
  FakeKubectl fake(
      "cat > \"$(dirname \"$0\")/stdin\"\n"
      "echo 'deployment.apps/x created'; echo 'Warning: w' >&2; echo 'service/x created'\n");
  const model::Repo repo{.id = 7, .repo_url = "ssh://host/org/My-App.git", .type = "nodejs"};
  // Larger than a pipe's buffer, so the input is written in several goes.
  const std::string manifest = GenerateFullManifest(repo, "korvane/My-App-7:latest") + "# " +
                               std::string(300000, 'p') + "\n";
  events::Subscription sink(1000);
  const KubectlClient client = NewKubectlClient("team-a", "cfg dir/kube.yaml");
  ASSERT_EQ(errorText(client.ApplyManifest({}, sink, 7, manifest)), "<ok>");
  EXPECT_EQ(testsupport::ReadFile(fake.dir() + "/args"),
            fake.dir() +
                "/kubectl\napply\n-f\n-\n--kubeconfig\ncfg dir/kube.yaml\n--namespace\nteam-a\n");
  EXPECT_EQ(testsupport::ReadFile(fake.dir() + "/stdin"), manifest);
  const std::vector<testsupport::LogLine> lines = testsupport::DrainLogs(sink);
  ASSERT_EQ(lines.size(), 3u);
  for (const testsupport::LogLine& line : lines) {
    EXPECT_EQ(line.tag_key, "source");
    EXPECT_EQ(line.tag, "kubectl");
  }
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(line.message);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"Warning: w", "deployment.apps/x created",
                                                "service/x created"}));
}

TEST(ApplyManifestTest, Endings) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::string big(2 << 20, 'm');  // far more than the pipe holds
  const Case cases[] = {
      {"exit 1 has no prefix", "cat >/dev/null; echo 'error: refused' >&2; exit 1",
       "exit status 1"},
      {"exit 0 without reading input", "exit 0", "<ok>"},
      {"closes input early then fails", "exec 0<&-; exit 2", "exit status 2"},
      {"reads a little then exits 0", "head -c 10 >/dev/null; exit 0", "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKubectl fake(c.body + "\n");
    events::Subscription sink(1000);
    EXPECT_EQ(errorText(NewKubectlClient("", "k").ApplyManifest({}, sink, 1, big)), c.want);
  }
}

TEST(ApplyManifestTest, StartFailures) {
  const std::string empty = testsupport::MakeTempDir();
  {
    testsupport::ScopedEnv path("PATH", empty);
    events::Subscription sink(1000);
    EXPECT_EQ(
        errorText(NewKubectlClient("", "k").ApplyManifest({}, sink, 1, "x")),
        "failed to start kubectl apply: exec: \"kubectl\": executable file not found in $PATH");
    EXPECT_EQ(sink.Size(), 0u);
  }
  FakeKubectl fake("touch \"$(dirname \"$0\")/ran\"\n");
  std::stop_source source;
  source.request_stop();
  events::Subscription sink(1000);
  EXPECT_EQ(errorText(NewKubectlClient("", "k").ApplyManifest(source.get_token(), sink, 1, "x")),
            "failed to start kubectl apply: context canceled");
  EXPECT_FALSE(testsupport::Exists(fake.dir() + "/ran"));
}

TEST(ApplyManifestTest, StopKillsKubectl) {
  FakeKubectl fake("echo applying\nexec sleep 60\n");
  std::stop_source source;
  events::Subscription sink(1000);
  model::Status result;
  std::jthread run([&] {
    result = NewKubectlClient("", "k").ApplyManifest(source.get_token(), sink, 1, "manifest\n");
  });
  (void)testsupport::WaitFor([&] { return sink.Size() != 0; });
  source.request_stop();
  run.join();
  EXPECT_EQ(errorText(result), "signal: killed");
}

TEST(ApplyManifestTest, RealKubectlAgainstUnreachableCluster) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no kubectl";
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/kubeconfig",
                         "apiVersion: v1\nkind: Config\n"
                         "clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:1\n"
                         "    insecure-skip-tls-verify: true\n"
                         "users:\n- name: u\n  user:\n    token: t\n"
                         "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                         "current-context: x\n");
  testsupport::ScopedEnv home("HOME", dir);  // kubectl's cache stays in the scratch dir
  const model::Repo repo{.id = 3, .repo_url = "https://h/o/app.git", .type = "python"};
  events::Subscription sink(1000);
  const model::Status result = NewKubectlClient("ns", dir + "/kubeconfig")
                                   .ApplyManifest({}, sink, 3, GenerateFullManifest(repo, "img"));
  EXPECT_EQ(errorText(result), "exit status 1");
  const std::vector<testsupport::LogLine> lines = testsupport::DrainLogs(sink);
  ASSERT_FALSE(lines.empty());
  for (const testsupport::LogLine& line : lines) {
    EXPECT_EQ(line.tag_key, "source");
    EXPECT_EQ(line.tag, "kubectl");
  }
}

TEST(ApplyManifestTest, TimeLimitKillsKubectl) {
  FakeKubectl fake("cat >/dev/null; echo applying; exec sleep 60\n");
  events::Subscription sink(1000);
  const auto started = std::chrono::steady_clock::now();
  const model::Status result =
      NewKubectlClient("", "k").ApplyManifest({}, sink, 1, "manifest\n", std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(errorText(result), "kubectl apply timed out after 1s");
  EXPECT_EQ(testsupport::DrainLogs(sink).size(), 1u);  // the line before the kill is kept
}

TEST(ApplyManifestTest, NulByteInAnArgumentStartsNothing) {
  FakeKubectl fake("touch \"$(dirname \"$0\")/ran\"\n");
  events::Subscription sink(1000);
  const std::string cut("team\0-b", 7);
  EXPECT_EQ(errorText(NewKubectlClient(cut, "k").ApplyManifest({}, sink, 1, "x")),
            "failed to start kubectl apply: exec: \"kubectl\": argument 7 contains a NUL byte");
  EXPECT_EQ(errorText(NewKubectlClient("n", cut).ApplyManifest({}, sink, 1, "x")),
            "failed to start kubectl apply: exec: \"kubectl\": argument 5 contains a NUL byte");
  EXPECT_FALSE(testsupport::Exists(fake.dir() + "/ran"));
}

}  // namespace
}  // namespace korvane::k8s

namespace korvane::k8s {
namespace {

TEST(KubectlRunTest, ArgumentsEndingsAndErrorsNameTheCall) {
  {
    FakeKubectl fake("echo scaled; if read -r line; then exit 3; fi; exit 0\n");
    events::Subscription sink(1000);
    const model::Status s =
        NewKubectlClient("apps", "k.yaml")
            .Run({}, sink, 4, {"scale", "deployment/x", "--replicas=0"}, "scale");
    EXPECT_EQ(errorText(s), "<ok>");  // standard input is /dev/null: the read gets nothing
    EXPECT_EQ(testsupport::ReadFile(fake.dir() + "/args"),
              fake.dir() +
                  "/kubectl\nscale\ndeployment/x\n--replicas=0\n--kubeconfig\nk.yaml\n--namespace\n"
                  "apps\n");
    std::optional<events::EventPtr> line = sink.TryPop();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ((*line)->type, events::kLog);
    EXPECT_EQ((*line)->repo_id, 4);
  }
  {
    FakeKubectl fake("echo 'error: not found' >&2; exit 1\n");
    events::Subscription sink(1000);
    EXPECT_EQ(errorText(NewKubectlClient("", "k").Run({}, sink, 1, {"delete"}, "delete")),
              "exit status 1");
  }
  {
    FakeKubectl fake("exec sleep 60\n");
    events::Subscription sink(1000);
    EXPECT_EQ(errorText(NewKubectlClient("", "k").Run({}, sink, 1, {"rollout", "restart"},
                                                      "rollout restart", std::chrono::seconds(1))),
              "kubectl rollout restart timed out after 1s");
  }
  const std::string empty = testsupport::MakeTempDir();
  testsupport::ScopedEnv path("PATH", empty);
  events::Subscription sink(1000);
  EXPECT_EQ(errorText(NewKubectlClient("", "k").Run({}, sink, 1, {"scale"}, "scale")),
            "failed to start kubectl scale: exec: \"kubectl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace korvane::k8s
