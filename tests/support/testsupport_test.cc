#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <map>
#include <string>

#include "internal/model/error.h"

namespace korvane::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `args` (with `input` on stdin) against the stand-in through /bin/sh.
int call(const fs::path& tool, const std::string& args, const std::string& input = "") {
  return Shell("printf '%s' '" + input + "' | '" + tool.string() + "' " + args);
}

TEST(WriteStandInTest, RecordsArgumentsAndStdinAndExitsAsTold) {
  TempDir dir;
  WriteStandIn(dir.path(), {.name = "docker", .record = dir.path(), .per_subcommand = true});
  WriteStandIn(dir.path(), {.name = "kubectl",
                            .record = dir.path(),
                            .args_once = true,
                            .read_stdin = true,
                            .say_err = "applied"});

  EXPECT_EQ(call(dir.path() / "docker", "build -t a"), 0);
  WriteFile(dir.path() / "push.exit", "3");
  EXPECT_EQ(call(dir.path() / "docker", "push a"), 3);
  EXPECT_EQ(call(dir.path() / "docker", "build -t b"), 0);  // the exit file is per subcommand
  EXPECT_EQ(ReadFile(dir.path() / "docker.calls"), "build -t a\npush a\nbuild -t b\n");
  EXPECT_FALSE(Exists(dir.path() / "docker.stdin"));

  EXPECT_EQ(call(dir.path() / "kubectl", "apply -f -", "one"), 0);
  WriteFile(dir.path() / "kubectl.exit", "1");
  EXPECT_EQ(call(dir.path() / "kubectl", "apply -f x", "two"), 1);
  EXPECT_EQ(ReadFile(dir.path() / "kubectl.args"), "apply -f x\n");  // the last call only
  EXPECT_EQ(ReadFile(dir.path() / "kubectl.stdin"), "two");
}

TEST(WriteStandInTest, RunsWithItsOwnDirectoryAsThePathAlone) {
  TempDir dir;
  WriteStandIn(dir.path(), {.name = "git", .record = dir.path(), .say = "cloned $1"});
  WriteFile(dir.path() / "git.exit", "128");
  ScopedEnv path("PATH", dir.str());
  EXPECT_EQ(Shell("git clone > '" + dir.str() + "/out'"), 128);
  EXPECT_EQ(ReadFile(dir.path() / "out"), "cloned clone\n");
}

TEST(WaitForTest, ReturnsOnceTheConditionHoldsAndFalseAtTheLimit) {
  std::atomic<int> polls{0};
  EXPECT_TRUE(WaitFor([&] { return ++polls >= 3; }));
  EXPECT_GE(polls.load(), 3);
  EXPECT_FALSE(WaitFor([] { return false; }, 20ms));
}

TEST(MigratedDatabaseTest, HoldsTheRepositorySchema) {
  MigratedDatabase db;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.str().c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "SELECT id, repo_url, status FROM repos", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

TEST(AssertOkTest, PrintsTheExpressionAndTheErrorText) {
  ASSERT_OK(model::Status{});
  EXPECT_FATAL_FAILURE(ASSERT_OK(model::Result<int>(model::Fail("disk full"))),
                       "model::Result<int>(model::Fail(\"disk full\")): disk full");
}

TEST(ScopedEnvTest, SetsOrUnsetsAndRestores) {
  ::setenv("KORVANE_TESTSUPPORT_VAR", "old", 1);
  {
    ScopedEnv unset("KORVANE_TESTSUPPORT_VAR", std::nullopt);
    EXPECT_EQ(std::getenv("KORVANE_TESTSUPPORT_VAR"), nullptr);
    PathPrefix prefix("/nowhere");
    EXPECT_TRUE(std::string(std::getenv("PATH")).starts_with("/nowhere:"));
  }
  EXPECT_STREQ(std::getenv("KORVANE_TESTSUPPORT_VAR"), "old");
  ::unsetenv("KORVANE_TESTSUPPORT_VAR");
}

TEST(FieldTest, ReadsStringIntegerAndNullValues) {
  const std::string json =
      R"({"id":42,"status":"err","last_error":"say \"no\"","image_tag":null,"n":-1})";
  struct Case {
    std::string key;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"id", "42"},
                                         {"status", "err"},
                                         {"last_error", R"(say \"no\")"},
                                         {"image_tag", "null"},
                                         {"n", "-1"},
                                         {"absent", "<missing>"}}) {
    EXPECT_EQ(Field(json, c.key), c.want) << c.key;
  }
}

TEST(HeaderFieldsTest, LowerCasesNamesAndTrimsValues) {
  struct Case {
    std::string head;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A:  two spaces\r\n",
       {{"content-type", "text/plain"}, {"x-a", "two spaces"}}},
      {"HTTP/1.1 204 No Content\r\n", {}},
      {"HTTP/1.1 200 OK\nNo-Colon-Here\nEmpty:\nBlank:   \n", {{"empty", ""}, {"blank", ""}}},
      {"HTTP/1.1 200 OK\r\nX-Dup: a\r\nx-dup: b:c\r\n", {{"x-dup", "b:c"}}},
      {"Host: not a field\r\n", {}},  // the first line is the status line, whatever it holds
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderFields(c.head), c.want) << c.head;
}

TEST(ConnectLoopbackTest, ConnectsToAListenerAndFailsWhereNoneListens) {
  SilentServer server;
  const int fd = ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WaitFor([&] { return server.Accepted() == 1; }));
  ::close(fd);

  // A bound socket that does not listen refuses connections.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ConnectLoopback(ntohs(addr.sin_port)), -1);
  ::close(bound);
}

TEST(ScopedChdirTest, ChangesAndRestoresTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  TempDir dir;
  {
    ScopedChdir chdir(dir.path());
    EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
  }
  EXPECT_EQ(fs::current_path(), before);
}

TEST(ScopedTZTest, ChangesTheLocalOffsetAndRestoresTZ) {
  ScopedEnv outer("TZ", "UTC");
  const std::time_t noon = 1709640000;  // 2024-03-05 12:00 UTC
  {
    ScopedTZ tz("Asia/Kolkata");
    std::tm local{};
    ::localtime_r(&noon, &local);
    EXPECT_EQ(local.tm_gmtoff, 5 * 3600 + 1800);
  }
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
  std::tm local{};
  ::localtime_r(&noon, &local);
  EXPECT_EQ(local.tm_gmtoff, 0);
}

}  // namespace
}  // namespace korvane::testsupport
