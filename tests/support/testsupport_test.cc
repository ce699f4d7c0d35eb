#include "tests/support/testsupport.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

TEST(PlantRowTest, MigratesAndStoresTheRowAsGiven) {
  TempDir dir;
  const fs::path db = dir.path() / "k.db";
  PlantRow(db, {.id = 42, .repo_url = "file:///tmp/o'neil.git", .type = ""});
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw,
                               "SELECT id || '|' || repo_url || '|' || status || '|' || user_id || "
                               "'|' || type || '|' || coalesce(image_tag, 'NULL') || '|' || "
                               "created_at FROM repos",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
               "42|file:///tmp/o'neil.git|deleted|u||NULL|2024-01-01 00:00:00+00:00");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  // A second plant into the same file fails loudly rather than silently.
  EXPECT_THROW(PlantRow(db, {.id = 42}), std::runtime_error);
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

// A loopback server that answers one connection with `reply` once it has read a whole request
// head and `body_size` body bytes, then closes; what it read is kept.
class OneShotServer {
 public:
  OneShotServer(std::string reply, std::size_t body_size)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), body_size] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      for (;;) {
        const std::size_t head = received_.find("\r\n\r\n");
        if (head != std::string::npos && received_.size() >= head + 4 + body_size) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // What the client sent; waits for the connection to be done.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

TEST(RequestTest, SendsOneClosingRequestAndParsesTheReply) {
  struct Case {
    std::string name, reply;
    bool answered;
    int status;
    std::string body, connection;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 201 Created\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", true,
       201, "abc", "close"},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nab\n\r\n2\r\nc\n\r\n0\r\n\r\n",
       true, 200, "ab\nc\n", ""},
      {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", ""},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, 0, "", ""},
      {"not http", "SSH-2.0-OpenSSH_9.2p1\r\n\r\n", false, 0, "", ""},
      {"nothing", "", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply, 4);
    const std::optional<HttpReply> r =
        Request(server.Port(), "POST", "/api/x?y=1", "{\"a\"", {"Authorization: Bearer t1"});
    EXPECT_EQ(server.Received(),
              "POST /api/x?y=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
              "Authorization: Bearer t1\r\nContent-Length: 4\r\n\r\n{\"a\"");
    ASSERT_EQ(r.has_value(), c.answered);
    if (!r) continue;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->raw, c.reply);
    EXPECT_EQ(r->head, c.reply.substr(0, c.reply.find("\r\n\r\n")));
    EXPECT_EQ(r->close, c.connection == "close");
  }
  // Nobody listening.
  EXPECT_FALSE(Request(FreePort(), "GET", "/"));
}

// A stand-in service: logs like the service does, with the date and time first, and on SIGTERM
// logs "bye" and ends with status 3.
class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteScript(dir_.path() / "service",
                "trap 'echo \"2026/01/02 03:04:05 bye\" >&2; exit 3' TERM\n"
                "echo \"2026/01/02 03:04:05 up on $HTTP_PORT with ${EXTRA:-none}, "
                "${KORVANE_LEAKED:-clean}\" >&2\n"
                "echo 'a line without a date' >&2\n"
                "while :; do /bin/sleep 0.05; done");
  }
  TempDir dir_;
  int port_ = FreePort();
};

TEST_F(ServiceProcessTest, StartsWithItsOwnEnvironmentAndStopsWithSigterm) {
  ScopedEnv leaked("KORVANE_LEAKED", "leaked");
  ServiceProcess service((dir_.path() / "service").string(), dir_.path(), port_);
  EXPECT_EQ(service.Wait(0ms), -1);  // nothing started yet
  service.Start({{"EXTRA", "extra"}});
  const std::string up = "up on " + std::to_string(port_) + " with extra, clean";
  ASSERT_TRUE(WaitFor([&] { return service.Logged("a line without a date"); })) << service.Log();
  EXPECT_TRUE(service.Logged(up)) << service.Log();
  EXPECT_FALSE(service.Logged("up on"));  // whole messages only
  EXPECT_EQ(service.Wait(0ms), -1);       // still running
  EXPECT_EQ(service.Stop(), 3);
  EXPECT_EQ(service.Pid(), -1);
  EXPECT_EQ(service.LogLines().back(), "2026/01/02 03:04:05 bye");
  EXPECT_EQ(service.Stop(), -1);  // not running any more

  // A second start truncates the log unless told to keep it.
  service.defaults.erase("HTTP_PORT");
  service.Start();
  ASSERT_TRUE(WaitFor([&] { return service.Logged("up on  with none, clean"); })) << service.Log();
  EXPECT_FALSE(service.Logged("bye")) << service.Log();
  service.Kill();
  service.Start({}, {.append_log = true});
  ASSERT_TRUE(WaitFor([&] { return service.LogLines().size() == 4; })) << service.Log();
  EXPECT_EQ(service.Stop(), 3);
}

TEST_F(ServiceProcessTest, TheDestructorKillsARunningProcess) {
  pid_t pid = -1;
  {
    ServiceProcess service((dir_.path() / "service").string(), dir_.path(), port_);
    service.Start();
    pid = service.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return service.Logged("a line without a date"); }));
  }
  // Reaped: the ID names no process of ours any more.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace korvane::testsupport
