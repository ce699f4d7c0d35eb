// The optional settings of the built service binary, run as a child process: where clones,
// images and hosts go, the listen address, the migrations directory, JSON log lines, and the
// fatal lines of settings that cannot work.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

// One request on its own connection to `ip`; the whole response, empty without one.
std::string request(const std::string& ip, int port, const std::string& method,
                    const std::string& target, const std::string& body = "") {
  // The reply's raw text is passed on unparsed, status line and headers included, so callers test
  // the "HTTP/1.1 200" prefix and cut the body out themselves. A request that got no reply yields
  // an empty string, which fails such prefix tests just as an error status would.
  const std::optional<testsupport::HttpReply> r =
      testsupport::RequestTo(ip, port, method, target, body);
  return r ? r->raw : "";
}

// Finds out by binding rather than by reading configuration: a kernel without IPv6 fails at
// socket(), one without the ::1 address fails at bind(). Both give false.
bool ipv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Zero initialisation leaves the port at 0, so the kernel picks a free one and the probe cannot
  // fail over a port already in use.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The service in its own working directory (no ./migrations there unless a test puts it),
// with stand-in docker and kubectl first on PATH and a bare repository to deploy.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::PrepareServiceDir(dir_.path(), false);
    testsupport::WriteStandIn(bin_,
                              {.name = "docker", .record = dir_.path(), .per_subcommand = true});
    testsupport::WriteStandIn(bin_, {.name = "kubectl", .record = dir_.path(), .read_stdin = true});
  }

  // This runs even when a failed ASSERT or a skip left the test body early, so the child process
  // does not outlive its test.
  void TearDown() override { service_.Kill(); }

  // Starts the service with exactly `env` (plus PATH, TZ and HTTP_PORT unless given), through
  // `wrapper` (e.g. setpriv and its options) when not empty.
  void start(const std::map<std::string, std::string>& env, std::vector<std::string> wrapper = {}) {
    service_.Start(env, {.wrapper = std::move(wrapper)});
  }

  int wait(std::chrono::milliseconds limit = 10s) { return service_.Wait(limit); }

  std::vector<std::string> lines() { return service_.LogLines(); }
  // The last log line without its date and time.
  std::string lastMessage() {
    const std::vector<std::string> all = lines();
    return all.empty() || all.back().size() < 20 ? "<none>" : all.back().substr(20);
  }

  bool healthy(const std::string& ip) {
    return request(ip, port_, "GET", "/health").starts_with("HTTP/1.1 200");
  }

  testsupport::TempDir dir_;
  fs::path bin_;
  int port_ = testsupport::FreePort();
  // Declared last because its initialiser uses dir_ and port_; it is also destroyed first, while
  // the directory still exists.
  testsupport::ServiceProcess service_{KORVANE_BINARY, dir_.path(), port_};
};

TEST_F(SettingsTest, ClonesImagesAndHostsGoWhereTheSettingsSay) {
  const fs::path migrations = dir_.path() / "schema";
  fs::copy(testsupport::MigrationsDir(), migrations);
  const fs::path work = dir_.path() / "work";
  fs::create_directory(work);
  // The capitals and the underscore are deliberate: the names expected below contain "shop-app",
  // so lower-casing and the change to a hyphen are both tested.
  const std::string url = testsupport::MakeBareRepo(dir_.path() / "Shop_App.git");
  start({{"MIGRATIONS_DIR", migrations.string()},
         {"WORK_DIR", work.string()},
         {"IMAGE_PREFIX", "registry.example.com/team"},
         {"INGRESS_DOMAIN", "apps.example.org"},
         {"LOG_FORMAT", "json"}});
  // start() does not tell when the server is ready, so the health endpoint is polled before the
  // first real request.
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy("127.0.0.1"); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");
  const std::string created = request("127.0.0.1", port_, "POST", "/api/repos",
                                      R"({"repo_url":")" + url + R"(","user_id":"u1"})");
  ASSERT_TRUE(created.starts_with("HTTP/1.1 201")) << created;
  // The headers end at the first blank line; adding 4 steps over its "\r\n\r\n" to the JSON body.
  const std::string body = created.substr(created.find("\r\n\r\n") + 4);
  const std::string id = testsupport::Field(body, "id");
  auto status = [&] {
    const std::string r = request("127.0.0.1", port_, "GET", "/api/repos/" + id);
    return testsupport::Field(r.substr(r.find("\r\n\r\n") + 4), "status");
  };
  // The repository is created before its deployment has finished, so the status is polled until
  // then; the recorded files are complete enough to check only afterwards.
  ASSERT_TRUE(testsupport::WaitFor([&] { return status() == "deployed"; }, 20s)) << status();

  // With an id of 7 this is registry.example.com/team/shop-app-7:latest, and the clone below is
  // repo-7 inside WORK_DIR.
  const std::string image = "registry.example.com/team/shop-app-" + id + ":latest";
  const std::string clone = work.string() + "/repo-" + id;
  // The whole record is compared, so an extra docker call, a missing one or a push before the
  // build fails the test.
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls"),
            "build -t " + image + " " + clone + "\npush " + image + "\n");
  EXPECT_TRUE(fs::exists(clone + "/Dockerfile"));
  EXPECT_TRUE(fs::exists(clone + "/package.json"));  // git cloned there
  const std::string manifest = ReadFile(dir_.path() / "kubectl.stdin");
  // The newlines and leading spaces are part of each search, so a value at the wrong nesting depth
  // in the manifest does not match.
  EXPECT_NE(manifest.find("\n        image: " + image + "\n"), std::string::npos);
  EXPECT_NE(manifest.find("\n  - host: repo-" + id + ".apps.example.org\n"), std::string::npos);
  EXPECT_NE(manifest.find("\n  name: repo-" + id + "-shop-app\n"), std::string::npos);

  service_.Signal(SIGTERM);
  ASSERT_EQ(wait(), 0);
  // A message may hold ordinary characters or a backslash followed by one more, so an unescaped
  // quote inside it fails the match. The raw string needs its own delimiter because the pattern
  // itself contains a parenthesis followed by a quote.
  const std::regex object(
      R"re(^\{"time":"[0-9T:.+Z-]+","level":"(info|error)","msg":"([^"\\]|\\.)*"\}$)re");
  const std::vector<std::string> all = lines();
  ASSERT_FALSE(all.empty());
  for (const std::string& l : all) EXPECT_TRUE(std::regex_match(l, object)) << l;
  EXPECT_TRUE(all.back().ends_with(R"("level":"info","msg":"bye"})")) << all.back();
  // Without HTTP_ADDR nothing stands before the colon: port 8080 would end the line with "on
  // :8080".
  const std::string listening =
      R"("msg":"HTTP server listening on :)" + std::to_string(port_) + "\"}";
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [&](const std::string& l) { return l.ends_with(listening); }));
}

TEST_F(SettingsTest, HttpAddrBindsOnlyTheNamedAddress) {
  fs::copy(testsupport::MigrationsDir(), dir_.path() / "migrations");
  // The text in shown precedes the port in the log, with brackets around an IPv6 address; refused
  // is the loopback address of the other family.
  struct Case {
    std::string addr, shown, reached, refused;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1:", "127.0.0.1", "::1"}};
  if (ipv6Loopback()) {
    cases.push_back({"::1", "[::1]:", "::1", "127.0.0.1"});
  } else {
    std::cerr << "no IPv6 loopback here: only the IPv4 case runs\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    start({{"HTTP_ADDR", c.addr}, {"MAX_WORKERS", "0"}});
    ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(c.reached); }, 10s))
        << ReadFile(dir_.path() / "stderr.log");
    // The service has already answered on the named address, so a failed connection here cannot
    // mean that it is still starting.
    const int other = testsupport::ConnectTo(c.refused, port_);
    EXPECT_LT(other, 0) << "a connection on " << c.refused;
    if (other >= 0) ::close(other);
    service_.Signal(SIGTERM);
    // The next round reuses the same port and process object, so this process must have ended
    // first.
    ASSERT_EQ(wait(), 0);
    const std::vector<std::string> all = lines();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& l) {
      return l.ends_with("HTTP server listening on " + c.shown + std::to_string(port_));
    }));
  }
}

TEST_F(SettingsTest, SettingsThatCannotWorkEndTheStart) {
  fs::copy(testsupport::MigrationsDir(), dir_.path() / "migrations");
  struct Case {
    std::map<std::string, std::string> env;
    std::string last;
  };
  const Case cases[] = {
      {{{"HTTP_PORT", "abc"}}, "listen tcp :abc: unknown port abc"},
      {{{"HTTP_PORT", "abc"}, {"HTTP_ADDR", "127.0.0.1"}},
       "listen tcp 127.0.0.1:abc: unknown port abc"},
      {{{"MIGRATIONS_DIR", "/nonexistent/schema"}},
       "failed to read migration directory: open /nonexistent/schema: no such file or directory"},
      {{{"DB_PATH", "plain/k.db"}},
       "failed to run migration 001_create_repos.sql: unable to open database file: "
       "not a directory"},
      // Refused before any connection, named, and without the value's password.
      {{{"DATABASE_URL", "mysql://root:hunter2@db.example/korvane"}},
       "DATABASE_URL has the scheme \"mysql\"; only postgres:// and postgresql:// URIs and libpq "
       "key=value connection strings (host=... dbname=...) are taken"},
      {{{"DATABASE_URL", "not a url at all"}},
       "DATABASE_URL is neither a postgres:// or postgresql:// URI nor a libpq key=value "
       "connection string (host=... dbname=...)"},
  };
  testsupport::WriteFile(dir_.path() / "plain", "a file, not a directory");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    start(c.env);
    EXPECT_EQ(wait(), 1);
    EXPECT_EQ(lastMessage(), c.last);
    if (c.env.contains("DATABASE_URL")) EXPECT_EQ(lines().size(), 1u);  // nothing opened
    EXPECT_EQ(service_.Log().find("hunter2"), std::string::npos);
  }
}

// A role other than all, or a claim cap, needs the shared table: without DATABASE_URL the start
// ends at once with a line naming the setting; an unknown role ends it too.
TEST_F(SettingsTest, RolesAndCapsWithoutADatabaseServerEndTheStart) {
  fs::copy(testsupport::MigrationsDir(), dir_.path() / "migrations");
  struct Case {
    std::map<std::string, std::string> env;
    std::string last;
  };
  const Case cases[] = {
      {{{"INSTANCE_ROLE", "builder"}}, "INSTANCE_ROLE builder needs DATABASE_URL"},
      {{{"INSTANCE_ROLE", "api"}}, "INSTANCE_ROLE api needs DATABASE_URL"},
      {{{"INSTANCE_ROLE", "worker"}}, "INSTANCE_ROLE worker is none of all, api, builder"},
      {{{"MAX_CONCURRENT_JOBS", "4"}}, "MAX_CONCURRENT_JOBS needs DATABASE_URL"},
      {{{"MAX_JOBS_PER_USER", "1"}}, "MAX_JOBS_PER_USER needs DATABASE_URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    start(c.env);
    EXPECT_EQ(wait(), 1);
    EXPECT_EQ(lastMessage(), c.last);
    EXPECT_EQ(lines().size(), 1u);  // nothing opened
  }
  // The default role and no caps start as always.
  start({{"INSTANCE_ROLE", "all"}, {"QUEUE_LIMIT", "5"}});
  EXPECT_TRUE(service_.WaitHealthy());
}

// A database in a directory the service may not write (run as nobody when the test runs as
// root): the fatal line names the permission, not a missing file.
TEST_F(SettingsTest, UnwritableDatabaseDirectoryIsPermissionDenied) {
  fs::copy(testsupport::MigrationsDir(), dir_.path() / "migrations");
  // The service may run under another user id, which needs write access here; chmod, unlike
  // mkdir's mode, is not reduced by the umask.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // the log file is created there
  const fs::path locked = dir_.path() / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  std::vector<std::string> wrapper;
  // Root passes permission checks whatever the mode bits say, so the 0555 directory stops the
  // service only after the user id is changed; clearing the supplementary groups removes access
  // gained through them.
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else if (::access(locked.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this user may write anywhere";
  }
  start({{"DB_PATH", "locked/k.db"}}, wrapper);
  EXPECT_EQ(wait(), 1);
  const std::string last = lastMessage();
  if (last == "<none>" && !wrapper.empty()) {
    GTEST_SKIP() << "the service could not run as nobody here";
  }
  EXPECT_EQ(last,
            "failed to run migration 001_create_repos.sql: unable to open database file: "
            "permission denied");
}

}  // namespace
}  // namespace korvane
