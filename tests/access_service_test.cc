// The service binary's handling of credentials: tokens from a file, a malformed file and tokens
// that cannot work refused at start, children (git, docker, kubectl) started without the
// service's secrets, and the secrets gone from the process's own initial environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

using Reply = testsupport::HttpReply;

// A request with `token` as its bearer token when not empty.
std::optional<Reply> request(int port, const std::string& method, const std::string& target,
                             const std::string& token = "", const std::string& body = "") {
  // An empty token sends no Authorization header at all, which is how the 401 check asks without
  // credentials.
  std::vector<std::string> headers;
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  return testsupport::Request(port, method, target, body, headers);
}

class AccessServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::PrepareServiceDir(dir_.path());
    const std::string rec = dir_.str();
    // Each tool writes down the environment it was started with.
    testsupport::WriteScript(bin_ / "git",
                             "/usr/bin/env > " + rec + "/git.env\nexec /usr/bin/git \"$@\"\n");
    testsupport::WriteScript(bin_ / "docker", "/usr/bin/env > " + rec + "/docker.env\nexit 0\n");
    // The script reads its input to the end before exiting, so the sender of the manifests never
    // writes into a closed pipe.
    testsupport::WriteScript(
        bin_ / "kubectl", "/usr/bin/env > " + rec + "/kubectl.env\n/bin/cat > /dev/null\nexit 0\n");
    url_ = testsupport::MakeBareRepo(dir_.path() / "shop.git");
  }

  // The service is killed first so that it can't write to a clone directory while that is being
  // removed. Without plantRow() the list is empty and nothing is removed.
  void TearDown() override {
    service_.Kill();
    for (std::int64_t id : ids_) testsupport::RemoveCloneDir(id);
  }

  // A planted row so that the next ID the service assigns is unique to this process (clone
  // directories live in /tmp).
  void plantRow() {
    // The second call only uses up a value: with id 500 planted, the service's first repository
    // gets 501, and both go into ids_ for TearDown().
    const std::int64_t id = testsupport::UniqueRepoID();
    (void)testsupport::UniqueRepoID();
    ids_ = {id, id + 1};
    testsupport::PlantRow(dir_.path() / "korvane.db", {.id = id, .repo_url = "x"});
  }

  void start(const std::map<std::string, std::string>& env) { service_.Start(env); }

  int wait(std::chrono::milliseconds limit = 10s) { return service_.Wait(limit); }

  // No reply counts as not up, so this can be polled while the port still refuses connections.
  bool up() {
    std::optional<Reply> r = request(port_, "GET", "/health");
    return r && r->status == 200;
  }

  testsupport::TempDir dir_;
  fs::path bin_;
  std::string url_;
  int port_ = testsupport::FreePort();
  std::vector<std::int64_t> ids_;
  // Declared after dir_ and port_, because members are initialised in declaration order and this
  // one uses both.
  testsupport::ServiceProcess service_{KORVANE_BINARY, dir_.path(), port_};
};

TEST_F(AccessServiceTest, ChildrenDoNotInheritCredentials) {
  plantRow();
  const std::string file = dir_.str() + "/tokens";
  testsupport::WriteFile(file,
                         "# rotated weekly\nops admin file-admin-9d1\nci read file-read-3c7\n");
  // The last variable is a control: finding it in a child's environment shows that the secrets
  // were taken out of an environment that is otherwise handed on.
  start({{"API_TOKEN", "env-admin-5e2"},
         {"API_READ_TOKEN", "env-read-8a4"},
         {"API_TOKENS_FILE", file},
         {"WEBHOOK_SECRET", "hook-secret-1f0"},
         {"KORVANE_PASSED_THROUGH", "still-here"}});
  ASSERT_TRUE(testsupport::WaitFor([&] { return up(); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");

  // Tokens from the environment and from the file both work, each in its scope.
  EXPECT_EQ(request(port_, "GET", "/api/repos")->status, 401);
  EXPECT_EQ(request(port_, "GET", "/api/repos", "file-read-3c7")->status, 200);
  EXPECT_EQ(request(port_, "GET", "/api/repos", "env-read-8a4")->status, 200);
  const std::string body = R"({"repo_url":")" + url_ + R"(","user_id":"u1","type":"nodejs"})";
  // The token is known but has only read scope, hence 403 where a missing token gives 401.
  EXPECT_EQ(request(port_, "POST", "/api/repos", "file-read-3c7", body)->status, 403);
  std::optional<Reply> created = request(port_, "POST", "/api/repos", "file-admin-9d1", body);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = testsupport::Field(created->body, "id");
  // The recorded environments are read only after the deployment is done, when the tools have run.
  // Polling with the environment's admin token exercises that token too.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::optional<Reply> r = request(port_, "GET", "/api/repos/" + id, "env-admin-5e2");
        return r && testsupport::Field(r->body, "status") == "deployed";
      },
      20s))
      << ReadFile(dir_.path() / "stderr.log");

  for (const std::string tool : {"git", "docker", "kubectl"}) {
    SCOPED_TRACE(tool);
    const std::string env = ReadFile(dir_.path() / (tool + ".env"));
    EXPECT_NE(env.find("KORVANE_PASSED_THROUGH=still-here\n"), std::string::npos) << env;
    for (const char* key :
         {"API_TOKEN=", "API_READ_TOKEN=", "API_TOKENS_FILE=", "WEBHOOK_SECRET="}) {
      // The leading newline ties the name to the start of a line. The first line has no newline
      // before it, so the starts_with check below covers it.
      EXPECT_EQ(env.find(std::string("\n") + key), std::string::npos) << key;
      EXPECT_FALSE(env.starts_with(key)) << key;
    }
    // Searching for the values as well catches a secret passed on under another name.
    for (const char* secret : {"env-admin-5e2", "env-read-8a4", "hook-secret-1f0"}) {
      EXPECT_EQ(env.find(secret), std::string::npos) << secret;
    }
  }
  const std::string log = ReadFile(dir_.path() / "stderr.log");
  for (const char* secret : {"env-admin-5e2", "env-read-8a4", "file-admin-9d1", "file-read-3c7"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccessServiceTest, MalformedTokensFileStopsTheStart) {
  const std::string file = dir_.str() + "/tokens";
  testsupport::WriteFile(file, "ops admin good-token-1\nci reader leaked-token-2\n");
  start({{"API_TOKENS_FILE", file}});
  // The log is read only once the process has ended, so it is complete.
  ASSERT_EQ(wait(), 1);
  const std::string log = ReadFile(dir_.path() / "stderr.log");
  EXPECT_NE(log.find("API_TOKENS_FILE " + file + " line 2: unknown scope"), std::string::npos)
      << log;
  // The message may give the place of the error but no token, neither the one on the refused line
  // nor the valid one before it.
  EXPECT_EQ(log.find("leaked-token-2"), std::string::npos) << log;
  EXPECT_EQ(log.find("good-token-1"), std::string::npos) << log;
  EXPECT_FALSE(up());
}

// A tokens file without a token would leave every route open, and a token with a blank at
// its end would refuse every request: the start stops, naming the setting, never the token.
TEST_F(AccessServiceTest, TokenSettingsThatCannotWorkStopTheStart) {
  const std::string file = dir_.str() + "/tokens";
  testsupport::WriteFile(file, "# ops admin leaked-token-3\n\n# rotated weekly\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{{"API_TOKENS_FILE", file}},
       "API_TOKENS_FILE " + file + ": no token line (want lines: name scope token)"},
      {{{"API_TOKEN", "leaked-token-1 "}},
       "API_TOKEN begins or ends with a blank, which no request can send"},
      {{{"API_TOKEN", " leaked-token-1"}},
       "API_TOKEN begins or ends with a blank, which no request can send"},
      {{{"API_READ_TOKEN", "leaked-token-2\t"}},
       "API_READ_TOKEN begins or ends with a blank, which no request can send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    start(c.env);
    ASSERT_EQ(wait(), 1);
    const std::string log = ReadFile(dir_.path() / "stderr.log");
    EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("leaked-token"), std::string::npos) << log;
    EXPECT_FALSE(up());
  }
}

// Any process of the same user (a child of the service among them) can read the block of
// environment strings the service was started with in /proc/<pid>/environ: once the settings
// are read, the credentials' values there are overwritten, and the service still uses them.
TEST_F(AccessServiceTest, SecretsAreOverwrittenInTheInitialEnvironment) {
  const std::string conninfo = testsupport::FreshPgDatabase();
  ASSERT_FALSE(conninfo.empty());
  const std::string database_url = conninfo + " password=pg-pass-7c1";
  const std::string file = dir_.str() + "/tokens-file-4b9";
  testsupport::WriteFile(file, "ops admin file-admin-9d1\n");
  const std::map<std::string, std::string> secrets = {
      {"API_TOKEN", "env-admin-5e2"}, {"API_READ_TOKEN", "env-read-8a4"},
      {"API_TOKENS_FILE", file},      {"WEBHOOK_SECRET", "hook-secret-1f0"},
      {"DATABASE_URL", database_url},
  };
  std::map<std::string, std::string> env = secrets;
  env["KORVANE_PASSED_THROUGH"] = "still-here";
  env["MAX_WORKERS"] = "0";
  env["MIGRATIONS_DIR"] = testsupport::MigrationsDir().string();  // with postgres/
  start(env);
  ASSERT_TRUE(testsupport::WaitFor([&] { return up(); }, 20s))
      << ReadFile(dir_.path() / "stderr.log");
  // The settings were read before the overwrite.
  EXPECT_EQ(request(port_, "GET", "/api/repos", "env-admin-5e2")->status, 200);
  EXPECT_EQ(request(port_, "GET", "/api/repos", "env-read-8a4")->status, 200);
  EXPECT_EQ(request(port_, "GET", "/api/repos", "file-admin-9d1")->status, 200);
  EXPECT_EQ(request(port_, "GET", "/api/repos", "x")->status, 401);

  const std::string environ =
      ReadFile(fs::path("/proc") / std::to_string(service_.Pid()) / "environ");
  ASSERT_FALSE(environ.empty());
  EXPECT_NE(environ.find("KORVANE_PASSED_THROUGH=still-here"), std::string::npos);
  for (const auto& [key, value] : secrets) {
    SCOPED_TRACE(key);
    EXPECT_EQ(environ.find(value), std::string::npos);
    const std::string nul(1, '\0');
    const std::string scrubbed = nul + key + "=" + std::string(value.size(), 'x') + nul;
    EXPECT_NE((nul + environ).find(scrubbed), std::string::npos);
  }
  EXPECT_EQ(environ.find("pg-pass-7c1"), std::string::npos);
}

}  // namespace
}  // namespace korvane
