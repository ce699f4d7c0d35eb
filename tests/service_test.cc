// Tests of the built service binary, run as a child process in its own working directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::WriteScript;

using Reply = testsupport::HttpReply;
using testsupport::Request;

// A service process in its own working directory with the repository's migrations, stand-in
// docker and kubectl first on PATH, and a bare repository to deploy.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::PrepareServiceDir(dir_.path());
    testsupport::WriteStandIn(
        bin_,
        {.name = "docker", .record = dir_.path(), .per_subcommand = true, .sleep_seconds = 60});
    testsupport::WriteStandIn(bin_, {.name = "kubectl", .record = dir_.path(), .read_stdin = true});
    url_ = testsupport::MakeBareRepo(dir_.path() / "shop.git");
  }

  void TearDown() override {
    service_.Kill();
    for (std::int64_t id : ids_) testsupport::RemoveCloneDir(id);
  }

  // Creates the database with one planted row, so that the IDs the service assigns next are
  // unique to this test process (clone directories live in /tmp).
  std::int64_t plantRow(const std::string& status, const std::string& updated_at) {
    const std::int64_t id = testsupport::UniqueRepoID();
    ids_.push_back(id);
    ids_.push_back(id + 1);
    (void)testsupport::UniqueRepoID();  // id + 1 is for the next registration
    testsupport::PlantRow(dir_.path() / "korvane.db", {.id = id,
                                                       .repo_url = url_,
                                                       .status = status,
                                                       .created_at = updated_at,
                                                       .updated_at = updated_at});
    return id;
  }

  void start(const std::map<std::string, std::string>& env = {}) {
    service_.Start(env, {.address_space = address_space_limit_});
  }

  bool healthy() {
    std::optional<Reply> r = Request(port_, "GET", "/health");
    return r && r->status == 200;
  }

  int wait(std::chrono::milliseconds limit = 10s) { return service_.Wait(limit); }

  // Log lines with the date prefix removed.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const std::string& line : service_.LogLines()) {
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
          << line;
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return lines;
  }

  bool logged(const std::string& line) { return service_.Logged(line); }

  std::string status(std::int64_t id) { return service_.Status(id); }

  testsupport::TempDir dir_;
  fs::path bin_;
  std::string url_;
  int port_ = testsupport::FreePort();
  std::vector<std::int64_t> ids_;
  std::uint64_t address_space_limit_ = 0;  // RLIMIT_AS of the service; 0: inherited
  testsupport::ServiceProcess service_{KORVANE_BINARY, dir_.path(), port_};
};

TEST_F(ServiceTest, SigtermWhileIdleStopsInOrder) {
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");
  service_.Signal(SIGTERM);
  ASSERT_EQ(wait(), 0);
  std::vector<std::string> lines = logLines();
  auto at = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  const auto n = static_cast<long>(lines.size());
  EXPECT_LT(at("HTTP server listening on :" + std::to_string(port_)), n);
  EXPECT_LT(at("HTTP server starting on :" + std::to_string(port_)), n);
  EXPECT_LT(at("Reconciler started"), n);
  EXPECT_LT(at("shutdown signal received"), at("shutting down..."));
  // Workers leave their loops as soon as the stop arrives, in no fixed order with the main
  // routine's line; all of them before "bye".
  EXPECT_LT(at("shutting down..."), at("bye"));
  EXPECT_LT(at("Worker 0 shutting down"), at("bye"));
  EXPECT_LT(at("Worker 1 shutting down"), at("bye"));
  EXPECT_LT(at("Reconciler shutting down"), n);
  EXPECT_EQ(lines.back(), "bye");
}

TEST_F(ServiceTest, SecondSignalDuringStopChangesNothing) {
  start({{"MAX_WORKERS", "0"}});
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");
  service_.Signal(SIGINT);
  service_.Signal(SIGTERM);
  ASSERT_EQ(wait(), 0);
  const std::vector<std::string> lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutdown signal received"), 1);
  EXPECT_EQ(lines.back(), "bye");
}

TEST_F(ServiceTest, FatalStartErrorsExitWithStatusOne) {
  // The port is taken: the listen error ends the process after the two listening lines.
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  start();
  EXPECT_EQ(wait(), 1);
  ::close(fd);
  std::vector<std::string> lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(logged("HTTP server starting on :" + std::to_string(port_)));
  EXPECT_NE(lines.back().find("address already in use"), std::string::npos) << lines.back();

  // No migrations directory.
  fs::remove_all(dir_.path() / "migrations");
  start();
  EXPECT_EQ(wait(), 1);
  EXPECT_EQ(logLines().back(),
            "failed to read migration directory: open ./migrations: no such file or directory");

  // A database in a directory that does not exist.
  fs::copy(testsupport::MigrationsDir(), dir_.path() / "migrations");
  start({{"DB_PATH", "missing/dir/k.db"}});
  EXPECT_EQ(wait(), 1);
  EXPECT_EQ(logLines().back(),
            "failed to run migration 001_create_repos.sql: unable to open database file: "
            "no such file or directory");
}

TEST_F(ServiceTest, RegistrationReachesDeployed) {
  plantRow("deleted", "2024-01-01 00:00:00+00:00");
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");
  std::optional<Reply> created =
      Request(port_, "POST", "/api/repos",
              R"({"repo_url":")" + url_ + R"(","user_id":"u1","type":"nodejs"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::int64_t id = std::stoll(testsupport::Field(created->body, "id"));
  EXPECT_EQ(testsupport::Field(created->body, "status"), "need_to_deploy");
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(id) == "deployed"; }, 20s)) << status(id);

  const std::string image = "korvane/shop-" + std::to_string(id) + ":latest";
  std::optional<Reply> listed = Request(port_, "GET", "/api/repos");
  ASSERT_TRUE(listed);
  EXPECT_EQ(testsupport::Field(listed->body, "image_tag"), image);
  const std::string dir = "/tmp/repo-" + std::to_string(id);
  EXPECT_EQ(ReadFile(dir_.path() / "docker.calls"),
            "build -t " + image + " " + dir + "\npush " + image + "\n");
  EXPECT_NE(ReadFile(dir_.path() / "kubectl.stdin").find("image: " + image + "\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(dir + "/Dockerfile").size(), 222u);
  // The worker logs the completion just after it stores "deployed".
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return logged("Worker 0 completed deployment for repo " + std::to_string(id)) ||
               logged("Worker 1 completed deployment for repo " + std::to_string(id));
      },
      10s));
}

TEST_F(ServiceTest, InterruptedAndOldFailedDeploymentsArePickedUp) {
  const std::int64_t stuck = plantRow("deploying", "2024-01-01 00:00:00+00:00");
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(stuck) == "deployed"; }, 20s))
      << status(stuck);
  EXPECT_TRUE(logged("Recovered interrupted deployment of repo " + std::to_string(stuck)));

  // A failure recorded long ago is retried: reset, cloned again over the old clone, deployed.
  service_.Signal(SIGTERM);
  ASSERT_EQ(wait(), 0);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.str() + "/korvane.db").c_str(), &raw), SQLITE_OK);
  const std::string sql =
      "UPDATE repos SET status = 'err', last_error = 'exit status 1', "
      "updated_at = '2024-01-01 00:00:00+00:00' WHERE id = " +
      std::to_string(stuck);
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(stuck) == "deployed"; }, 20s))
      << status(stuck);
  EXPECT_TRUE(logged("Enqueued retry job for repo " + std::to_string(stuck)));
}

TEST_F(ServiceTest, SigtermDuringBuildEndsPromptly) {
  testsupport::WriteFile(dir_.path() / "build.sleep", "");
  const std::int64_t id = plantRow("need_to_deploy", "2024-01-01 00:00:00+00:00");
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(dir_.path() / "docker.calls"); }, 20s));
  const auto t0 = std::chrono::steady_clock::now();
  service_.Signal(SIGTERM);
  ASSERT_EQ(wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(logLines().back(), "bye");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.str() + "/korvane.db").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(
      raw, ("SELECT status, last_error FROM repos WHERE id = " + std::to_string(id)).c_str(), -1,
      &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "err");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
               "docker build failed: signal: killed");
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

TEST_F(ServiceTest, NulByteInTheUrlCannotTakeOverAnotherRepositorysImage) {
  plantRow("deleted", "2024-01-01 00:00:00+00:00");
  start({{"MAX_WORKERS", "0"}});  // nothing deploys: only the registrations are looked at
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");
  std::optional<Reply> victim =
      Request(port_, "POST", "/api/repos",
              R"({"repo_url":")" + url_ + R"(","user_id":"victim","type":"x"})");
  ASSERT_TRUE(victim);
  ASSERT_EQ(victim->status, 201);
  const std::string id = testsupport::Field(victim->body, "id");
  // The image name of this one would be cut at the NUL down to the victim's.
  std::optional<Reply> attack = Request(port_, "POST", "/api/repos",
                                        R"({"repo_url":")" + dir_.str() + "/evil/shop-" + id +
                                            R"(:latest\u0000","user_id":"attacker","type":"x"})");
  ASSERT_TRUE(attack);
  EXPECT_EQ(attack->status, 400);
  EXPECT_EQ(attack->body, "repo_url must not contain a NUL byte\n");
  std::optional<Reply> listed = Request(port_, "GET", "/api/repos?user_id=attacker");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "null\n");
}

TEST_F(ServiceTest, StalledClonesDoNotHoldOtherRepositories) {
  testsupport::SilentServer stalled;
  const std::int64_t first = plantRow("deleted", "2024-01-01 00:00:00+00:00");
  // Two registrations that point at a server that never answers, and one that works, with
  // the two default workers.
  start({{"CLONE_TIMEOUT", "1"}});
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(); }, 10s))
      << ReadFile(dir_.path() / "stderr.log");
  std::vector<std::int64_t> ids;
  for (const std::string& url : {stalled.URL("a.git"), stalled.URL("b.git"), std::string(url_)}) {
    std::optional<Reply> created = Request(
        port_, "POST", "/api/repos", R"({"repo_url":")" + url + R"(","user_id":"u","type":"x"})");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201);
    ids.push_back(std::stoll(testsupport::Field(created->body, "id")));
    if (ids.size() == 2) {
      // Both workers are in a stalled clone before the good one is registered.
      ASSERT_TRUE(testsupport::WaitFor([&] { return stalled.Accepted() >= 2; }, 20s));
    }
  }
  for (std::int64_t id = first + 2; id <= ids.back(); ++id) ids_.push_back(id);
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(ids[2]) == "deployed"; }, 30s))
      << status(ids[2]);
  for (std::size_t i = 0; i < 2; ++i) {
    std::optional<Reply> got = Request(port_, "GET", "/api/repos/" + std::to_string(ids[i]));
    ASSERT_TRUE(got);
    EXPECT_EQ(testsupport::Field(got->body, "status"), "err");
    EXPECT_EQ(testsupport::Field(got->body, "last_error"), "git clone timed out after 1s");
  }
  service_.Signal(SIGTERM);
  EXPECT_EQ(wait(), 0);
}

TEST_F(ServiceTest, SettingsThatWouldBreakTheProcessAreBounded) {
  // Fits in nanoseconds, but the first deadline would not.
  plantRow("deleted", "2024-01-01 00:00:00+00:00");
  start({{"RECONCILE_TICK", "9223372036"}, {"MAX_WORKERS", "100000"}});
  ASSERT_TRUE(testsupport::WaitFor([&] { return healthy(); }, 20s))
      << ReadFile(dir_.path() / "stderr.log");
  EXPECT_TRUE(
      logged("RECONCILE_TICK 9223372036 is not a usable interval; using the default of 2s"));
  EXPECT_TRUE(logged("MAX_WORKERS 100000 is more than 1024; using 1024"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return logged("Worker 1023 started"); }, 20s));
  EXPECT_FALSE(logged("Worker 1024 started"));

  // The reconciler runs on the 2 s default: a registration is taken up and deployed.
  std::optional<Reply> created = Request(
      port_, "POST", "/api/repos", R"({"repo_url":")" + url_ + R"(","user_id":"u1","type":"x"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  const std::int64_t id = std::stoll(testsupport::Field(created->body, "id"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return status(id) == "deployed"; }, 20s)) << status(id);
  service_.Signal(SIGTERM);
  EXPECT_EQ(wait(20s), 0);
  EXPECT_EQ(logLines().back(), "bye");
}

TEST_F(ServiceTest, ThreadsTheSystemRefusesAreReportedNotSilent) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need an unlimited address space";
#else
  // 1 GiB of address space holds the start-up but not 1,024 thread stacks of 8 MiB.
  address_space_limit_ = std::uint64_t{1} << 30;
  start({{"MAX_WORKERS", "1024"}});
  const std::regex refused(
      R"(^failed to start worker (\d+): resource temporarily unavailable; running with \1 workers$)");
  auto saw_refusal = [&] {
    for (const std::string& line : logLines()) {
      if (std::regex_match(line, refused)) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(saw_refusal, 20s)) << ReadFile(dir_.path() / "stderr.log");
  // What follows depends on what room is left: the service runs on with the workers it has,
  // or a later thread is refused too and the process ends with status 1 and a line saying
  // which. It never ends by abort without a word.
  int exit_status = -1;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        exit_status = service_.Wait(0ms);
        return exit_status >= 0 || healthy();
      },
      20s));
  if (exit_status < 0) {  // running, and answering
    service_.Signal(SIGTERM);
    EXPECT_EQ(wait(20s), 0);
    EXPECT_EQ(logLines().back(), "bye");
  } else {
    EXPECT_EQ(exit_status, 1);
    // Other threads may still log after the fatal line, so it need not be the last one.
    const std::regex fatal(
        R"(^failed to start the [A-Za-z ]+ thread: resource temporarily unavailable$)");
    const std::vector<std::string> lines = logLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::regex_match(line, fatal);
    })) << ReadFile(dir_.path() / "stderr.log");
  }
#endif
}

}  // namespace
}  // namespace korvane
