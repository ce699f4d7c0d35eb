// The service binary with app environment variables: the Secret and envFrom applied, secret
// values masked in the deployment log and the streams and absent from the children's
// environments, a change carried to the cluster with CLUSTER_LIFECYCLE=on, and the start's
// rules for the keys (missing or wrong key, rotation). Stand-in docker and kubectl, the real
// git on a local repository.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::Request;

constexpr std::string_view kSecret = "hunter2-secret-value";
constexpr std::string_view kSecretBase64 = "aHVudGVyMi1zZWNyZXQtdmFsdWU=";

class EnvServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::PrepareServiceDir(dir_.path());
    const std::string rec = dir_.str();
    // docker: prints the secret (and a short one) while building once <rec>/print exists (the
    // builds before it stored none); keeps its environment.
    testsupport::WriteScript(bin_ / "docker",
                             "echo \"$@\" >> " + rec + "/docker.calls\n/usr/bin/env > " + rec +
                                 "/docker.env\n"
                                 "if [ \"$1\" = build ] && [ -e " +
                                 rec + "/print ]; then echo \"using " + std::string(kSecret) +
                                 " and 12345\"; fi\nexit 0\n");
    // kubectl: prints what it is given (as a verbose tool may) and keeps the last apply's input.
    testsupport::WriteScript(bin_ / "kubectl", "echo \"$@\" >> " + rec +
                                                   "/kubectl.calls\n"
                                                   "if [ \"$1\" = apply ]; then /usr/bin/tee " +
                                                   rec + "/kubectl.stdin; fi\nexit 0\n");
    url_ = testsupport::MakeBareRepo(dir_.path() / "shop.git");
    // IDs unique to this process: the clone directories live in WORK_DIR, ours anyway.
    fs::create_directory(dir_.path() / "work");
    testsupport::ApplyMigrations(dir_.path() / "korvane.db");
    first_id_ = testsupport::UniqueRepoID();
    testsupport::PlantRow(dir_.path() / "korvane.db",
                          {.id = first_id_, .repo_url = "x", .status = "deleted"});
  }
  void TearDown() override { service_.Kill(); }

  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("CLUSTER_LIFECYCLE", "on");
    env.emplace("WORK_DIR", (dir_.path() / "work").string());
    service_.Start(env);
    ASSERT_TRUE(service_.WaitHealthy());
  }
  std::optional<testsupport::HttpReply> call(const std::string& method, const std::string& path,
                                             const std::string& body = "") {
    return Request(port_, method, path, body);
  }
  // The kinds and states of the repository's deployments, oldest first.
  std::vector<std::string> history(std::int64_t id) {
    std::vector<std::string> out;
    std::optional<testsupport::HttpReply> r =
        call("GET", "/api/repos/" + std::to_string(id) + "/deployments");
    if (!r || r->status != 200) return out;
    for (std::size_t at = r->body.find("\"kind\":\""); at != std::string::npos;
         at = r->body.find("\"kind\":\"", at + 1)) {
      const std::size_t from = at + 8;
      const std::size_t state = r->body.find("\"state\":\"", at) + 9;
      out.insert(out.begin(), r->body.substr(from, r->body.find('"', from) - from) + " " +
                                  r->body.substr(state, r->body.find('"', state) - state));
    }
    return out;
  }
  std::int64_t registerRepo() {
    std::optional<testsupport::HttpReply> r =
        call("POST", "/api/repos", R"({"repo_url":")" + url_ + R"(","user_id":"u","type":"go"})");
    EXPECT_TRUE(r && r->status == 201);
    const std::int64_t id = std::stoll(testsupport::Field(r ? r->body : "{\"id\":0}", "id"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return service_.Status(id) == "deployed"; }, 20s));
    return id;
  }
  // What the stream gives within a second.
  std::string streamed(const std::string& path) {
    const int fd = testsupport::ConnectLoopback(port_);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: t\r\nLast-Event-ID: 1\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 1s;
    timeval tv{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }
  void sql(const std::string& statement) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.str() + "/korvane.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  testsupport::TempDir dir_;
  fs::path bin_;
  std::string url_;
  std::int64_t first_id_ = 0;
  int port_ = testsupport::FreePort();
  testsupport::ServiceProcess service_{KORVANE_BINARY, dir_.path(), port_};
};

TEST_F(EnvServiceTest, VariablesReachTheClusterAndSecretsStayHidden) {
  start();
  const std::int64_t id = registerRepo();
  const std::string app = "repo-" + std::to_string(id) + "-shop";
  const std::string base = "/api/repos/" + std::to_string(id);
  // Without variables the apply is what it always was: no Secret, no envFrom.
  EXPECT_EQ(ReadFile(dir_.path() / "kubectl.stdin").find("Secret"), std::string::npos);

  std::optional<testsupport::HttpReply> r = call(
      "PATCH", base + "/env",
      R"({"set":{"API_KEY":{"value":")" + std::string(kSecret) +
          R"(","secret":true},"PIN":{"value":"12345","secret":true},"MODE":{"value":"fast"}}})");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
  EXPECT_EQ(r->body.find(kSecret), std::string::npos);
  // The change is carried to the app: a job of kind env, applying and restarting.
  ASSERT_TRUE(testsupport::WaitFor([&] { return history(id).size() == 2; }, 20s));
  ASSERT_TRUE(testsupport::WaitFor([&] { return history(id).back() == "env succeeded"; }, 20s))
      << history(id).back();
  const std::string calls = ReadFile(dir_.path() / "kubectl.calls");
  EXPECT_NE(calls.find("rollout restart deployment/" + app), std::string::npos) << calls;
  const std::string applied = ReadFile(dir_.path() / "kubectl.stdin");
  EXPECT_TRUE(
      applied.starts_with("apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + app + "-env\n"))
      << applied;
  EXPECT_NE(applied.find("  \"API_KEY\": \"" + std::string(kSecretBase64) + "\"\n"),
            std::string::npos);
  EXPECT_NE(
      applied.find("        envFrom:\n        - secretRef:\n            name: " + app + "-env\n"),
      std::string::npos);

  // A build that prints the secret: *** in its log and on the streams; the short one stays.
  testsupport::WriteFile(dir_.path() / "print", "");
  r = call("POST", base + "/redeploy");
  ASSERT_TRUE(r && r->status == 200);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return history(id).size() == 3 && history(id).back() == "build succeeded"; }, 20s));
  std::optional<testsupport::HttpReply> log = call("GET", base + "/deployments/latest/log");
  ASSERT_TRUE(log && log->status == 200);
  EXPECT_NE(log->body.find("stdout using *** and 12345"), std::string::npos) << log->body;
  EXPECT_EQ(log->body.find(kSecret), std::string::npos);
  // kubectl echoed the manifest: the Secret's base64 value is masked too.
  EXPECT_NE(log->body.find("\"API_KEY\": \"***\""), std::string::npos) << log->body;
  EXPECT_EQ(log->body.find(kSecretBase64), std::string::npos);
  for (const std::string& path : {base + "/logs/stream", std::string("/api/events")}) {
    SCOPED_TRACE(path);
    const std::string stream = streamed(path);
    EXPECT_NE(stream.find("using *** and 12345"), std::string::npos);
    EXPECT_EQ(stream.find(kSecret), std::string::npos);
    EXPECT_EQ(stream.find(kSecretBase64), std::string::npos);
    EXPECT_NE(stream.find("event: env_updated\n"), std::string::npos);
    EXPECT_NE(stream.find("\"names\":\"API_KEY,MODE,PIN\""), std::string::npos);
  }
  // Builds get no variables: not in docker's environment.
  const std::string docker_env = ReadFile(dir_.path() / "docker.env");
  EXPECT_FALSE(docker_env.empty());
  EXPECT_EQ(docker_env.find(kSecret), std::string::npos);
  EXPECT_EQ(docker_env.find("API_KEY"), std::string::npos);
  // Nor in the service's own log.
  EXPECT_EQ(service_.Log().find(kSecret), std::string::npos);

  // A delete takes the Secret along.
  ASSERT_TRUE(call("DELETE", base));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return ReadFile(dir_.path() / "kubectl.calls")
                   .find("delete deployment,service,configmap,ingress,secret -l app=" + app) !=
               std::string::npos;
      },
      20s));
}

TEST_F(EnvServiceTest, KeysAtStartAndASecretThatDoesNotOpen) {
  start();
  const std::int64_t id = registerRepo();
  const std::int64_t other = registerRepo();
  const std::string base = "/api/repos/" + std::to_string(id);
  ASSERT_EQ(call("PUT", base + "/env/TOKEN", R"({"value":"abcdef-token","secret":true})")->status,
            201);
  const fs::path made = dir_.path() / "korvane.db.secrets-key";
  ASSERT_TRUE(testsupport::Exists(made));
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(
      service_.Logged("secrets key created: ./korvane.db.secrets-key (keep it with the "
                      "database; SECRETS_KEY_FILE names it)"))
      << service_.Log();
  ASSERT_EQ(service_.Stop(), 0);

  // Another key, or none: the start stops, naming the setting.
  const std::string other_key = std::string(64, 'b') + "\n";
  testsupport::WriteFile(dir_.path() / "other.key", other_key, 0600);
  service_.Start({{"SECRETS_KEY_FILE", "other.key"}, {"CLUSTER_LIFECYCLE", "on"}});
  EXPECT_EQ(service_.Wait(), 1);
  EXPECT_NE(service_.Log().find("SECRETS_KEY_FILE holds none of the keys 1 stored secret"),
            std::string::npos)
      << service_.Log();
  fs::rename(made, dir_.path() / "old.key");
  service_.Start({{"CLUSTER_LIFECYCLE", "on"}});
  EXPECT_EQ(service_.Wait(), 1);
  EXPECT_TRUE(service_.Log().find(
                  "SECRETS_KEY_FILE is not set, and 1 secret variable(s) are stored encrypted") !=
              std::string::npos)
      << service_.Log();

  // A rotation: the new key first, the old one after; the secret is sealed again.
  testsupport::WriteFile(dir_.path() / "both.key", other_key + ReadFile(dir_.path() / "old.key"),
                         0600);
  start({{"SECRETS_KEY_FILE", "both.key"}});
  EXPECT_TRUE(
      service_.Logged("sealed 1 secret variable(s) again under the first key of "
                      "SECRETS_KEY_FILE"))
      << service_.Log();
  ASSERT_EQ(service_.Stop(), 0);
  start({{"SECRETS_KEY_FILE", "other.key"}});  // the old key may go now

  // A ciphertext copied into another app's row does not open there: its deployment fails
  // before anything runs, and the app keeps running what it had.
  sql("INSERT INTO app_env (repo_id, name, secret, value, updated_at) SELECT " +
      std::to_string(other) +
      ", name, secret, value, updated_at FROM app_env WHERE repo_id = " + std::to_string(id));
  const std::size_t builds = ReadFile(dir_.path() / "docker.calls").size();
  ASSERT_EQ(call("POST", "/api/repos/" + std::to_string(other) + "/redeploy")->status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return service_.Status(other) == "err"; }, 20s));
  std::optional<testsupport::HttpReply> rec = call("GET", "/api/repos/" + std::to_string(other));
  EXPECT_EQ(testsupport::Field(rec->body, "last_error"), "secret TOKEN cannot be decrypted");
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls").size(), builds);  // no build ran
  // The app it was copied from still deploys with it.
  ASSERT_EQ(call("POST", base + "/redeploy")->status, 200);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return history(id).size() >= 3 && history(id).back() == "build succeeded"; }, 20s));
}

}  // namespace
}  // namespace korvane
