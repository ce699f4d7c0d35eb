// GET /metrics of the built service, run as a child process: the metrics move as the test
// drives the service, a scrape does not wait for a locked store, and promtool accepts the
// text taken under load.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;

using Reply = testsupport::HttpReply;
using testsupport::Request;

// The value of one series of a scrape; 0 when the series is absent (a counter not yet moved).
double sample(const std::string& text, const std::string& series) {
  // The space ends the name: "korvane_workers " cannot match a longer name that begins with
  // korvane_workers. A series with labels must be given in full, with the labels in the order the
  // service prints them.
  const std::string key = series + " ";
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    // Compares at the start of a line and nowhere else, so a name that appears inside a # HELP or
    // # TYPE line is passed over.
    if (text.compare(pos, key.size(), key) == 0) {
      return std::strtod(text.substr(pos + key.size(), eol - pos - key.size()).c_str(), nullptr);
    }
    pos = eol + 1;
  }
  // A check for 0 therefore also passes when the series is missing or its name is misspelt; a
  // check for another value does not.
  return 0;
}

std::string registration(const std::string& url) {
  // The URL goes in without escaping, so it must not contain a quote or a backslash.
  return R"({"repo_url":")" + url + R"(","user_id":"u","type":"python"})";
}

class MetricsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = testsupport::PrepareServiceDir(dir_.path());
    testsupport::WriteStandIn(
        bin_,
        {.name = "docker", .record = dir_.path(), .per_subcommand = true, .sleep_seconds = 2});
    testsupport::WriteStandIn(bin_, {.name = "kubectl", .record = dir_.path(), .read_stdin = true});
    url_ = testsupport::MakeBareRepo(dir_.path() / "shop.git");
    service_.defaults.erase("TZ");
    // Planted first, so that the IDs the service gives are unique to this test process
    // (clone directories live in /tmp).
    const std::int64_t id = testsupport::UniqueRepoID();
    // Draws 64 further IDs from the process-wide source, so that nothing else in this test process
    // is given the numbers the service will hand out after the planted one.
    for (int i = 0; i < 64; ++i) (void)testsupport::UniqueRepoID();
    testsupport::PlantRow(db(), {.id = id,
                                 .repo_url = url_,
                                 .created_at = "2026-01-01T00:00:00Z",
                                 .updated_at = "2026-01-01T00:00:00Z"});
    // The planted ID and the 64 after it, 65 in all: the range whose clone directories TearDown
    // removes. A test that registers more than 64 repositories would leave directories behind.
    for (std::int64_t i = id; i <= id + 64; ++i) ids_.push_back(i);
  }

  void TearDown() override {
    // The service goes first, since a deployment still running could create its clone directory
    // again after the removal.
    service_.Kill();
    for (std::int64_t id : ids_) testsupport::RemoveCloneDir(id);
  }

  std::string db() const { return dir_.str() + "/korvane.db"; }

  void start(const std::map<std::string, std::string>& env = {}) {
    service_.Start(env);
    // A failed ASSERT leaves this helper alone; the test itself goes on unless the call is wrapped
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(service_.WaitHealthy()) << ReadFile(dir_.path() / "stderr.log");
  }

  std::string scrape() {
    std::optional<Reply> r = Request(port_, "GET", "/metrics");
    // A failed scrape is reported but does not end the test. The empty text returned then reads as
    // 0 for any series, so failures that follow it may be mere consequences.
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }
  // Each call is a request of its own, so two calls can see two different states. Take one
  // scrape() and use sample() on it where values must belong together.
  double metric(const std::string& series) { return sample(scrape(), series); }

  testsupport::TempDir dir_;
  fs::path bin_;
  std::string url_;
  int port_ = testsupport::FreePort();
  std::vector<std::int64_t> ids_;
  // Declared last because it is built from dir_ and port_: members are initialised in the order of
  // their declaration and destroyed in reverse, so the service also goes before its directory.
  testsupport::ServiceProcess service_{KORVANE_BINARY, dir_.path(), port_};
};

TEST_F(MetricsServiceTest, RequestsCountByRoutePatternMethodAndCode) {
  // Without workers the repository registered below stays queued, and no deployment runs while the
  // requests are counted.
  start({{"MAX_WORKERS", "0"}});
  std::optional<Reply> first = Request(port_, "GET", "/metrics");
  ASSERT_TRUE(first);
  // The line breaks on both sides make this a match of the whole header line, so a further
  // parameter after the charset would fail it.
  EXPECT_NE(first->head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << first->head;

  struct Case {
    std::string method, target, body;
    int status;
    std::string series;  // moved by one per request
  };
  const std::vector<Case> cases = {
      {"POST", "/api/repos", registration(url_), 201,
       R"(korvane_http_requests_total{route="/api/repos",method="POST",code="201"})"},
      {"POST", "/api/repos", "{", 400,
       R"(korvane_http_requests_total{route="/api/repos",method="POST",code="400"})"},
      {"GET", "/api/repos/987654321", "", 404,
       R"(korvane_http_requests_total{route="/api/repos/{id}",method="GET",code="404"})"},
      {"GET", "/api/repos/987654322", "", 404,  // another id, the same series
       R"(korvane_http_requests_total{route="/api/repos/{id}",method="GET",code="404"})"},
      {"POST", "/api/repos/1/stop", "", 404,  // an endpoint's own 404
       R"(korvane_http_requests_total{route="/api/repos/{id}/stop",method="POST",code="404"})"},
      {"PUT", "/api/repos/1/stop", "", 405,  // the router's own answers count as "other"
       R"(korvane_http_requests_total{route="other",method="PUT",code="405"})"},
      {"GET", "/nowhere/123", "", 404,
       R"(korvane_http_requests_total{route="other",method="GET",code="404"})"},
      {"GET", "/api/repos/x", "", 400,
       R"(korvane_http_requests_total{route="other",method="GET",code="400"})"},
      {"BREW", "/health", "", 200,
       R"(korvane_http_requests_total{route="/health",method="other",code="200"})"},
      {"GET", "/health", "", 200,
       R"(korvane_http_requests_total{route="/health",method="GET",code="200"})"},
  };
  for (const Case& c : cases) {
    // Compares with the value just before the request and not with a fixed number, because rows
    // share series: the second unknown ID moves the same 404 counter from 1 to 2.
    const double before = metric(c.series);
    std::optional<Reply> r = Request(port_, c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    ASSERT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(metric(c.series), before + 1) << c.series;
  }
  // The keep-alive probe, answered ahead of routing, counts as its row.
  const std::string probe =
      R"(korvane_http_requests_total{route="/health",method="HEAD",code="200"})";
  const double probes = metric(probe);
  // Sent over a plain socket so that the test decides where the reply ends: a HEAD reply has no
  // body, and reading stops at the blank line after the head.
  const int fd = testsupport::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A closed connection or an error ends the loop too; the check of the status line below then
    // reports what did arrive.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  // Counted once its write has completed, which may be just after the client has read it.
  EXPECT_TRUE(testsupport::WaitFor([&] { return metric(probe) == probes + 1; }, 5s))
      << metric(probe);

  const std::string text = scrape();
  EXPECT_EQ(text.find("987654321"), std::string::npos);  // no raw path is a label
  // Two of the cases above went to this route, one answered 201 and one 400, and both are timed.
  EXPECT_GE(sample(text, R"(korvane_http_request_duration_seconds_count{route="/api/repos"})"), 2);
  EXPECT_EQ(sample(text, "korvane_job_queue_capacity"), 100);
  EXPECT_EQ(sample(text, "korvane_workers"), 0);
  EXPECT_NE(text.find("\nkorvane_build_info{version=\"0.1.0\",revision=\""), std::string::npos);
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(sample(text, "process_open_fds"), 0);
  // The value must be in Unix time. Seconds counted from the boot of the machine would be far
  // below this bound.
  EXPECT_GT(sample(text, "process_start_time_seconds"), 1.7e9);
}

TEST_F(MetricsServiceTest, FailedBuildCountsAsBuildFailed) {
  testsupport::WriteFile(dir_.path() / "build.exit", "1");
  start({{"MAX_WORKERS", "1"}});
  const std::string built = R"(korvane_deployments_total{outcome="build_failed"})";
  const std::string succeeded = R"(korvane_deployments_total{outcome="succeeded"})";
  // These values are taken before the registration, so that the checks below measure what this one
  // deployment adds.
  const double before = metric(built);
  const double ok_before = metric(succeeded);
  const double events_before = metric("korvane_events_published_total");
  const double commits_before = metric("korvane_db_group_size_count");
  const double timed_before = metric("korvane_deployment_duration_seconds_count");
  EXPECT_EQ(metric("korvane_workers"), 1);

  std::optional<Reply> r = Request(port_, "POST", "/api/repos", registration(url_));
  ASSERT_TRUE(r && r->status == 201);
  const std::string id = testsupport::Field(r->body, "id");
  // The outcome counter is the signal that the deployment has ended; the record and the other
  // metrics are read after it has moved.
  ASSERT_TRUE(testsupport::WaitFor([&] { return metric(built) == before + 1; }, 30s))
      << scrape() << ReadFile(dir_.path() / "stderr.log");
  std::optional<Reply> record = Request(port_, "GET", "/api/repos/" + id);
  ASSERT_TRUE(record);
  EXPECT_EQ(testsupport::Field(record->body, "status"), "err");

  // One scrape serves the checks below, so they describe the same moment.
  const std::string text = scrape();
  EXPECT_EQ(sample(text, succeeded), ok_before);
  EXPECT_EQ(sample(text, R"(korvane_deployments_total{outcome="clone_failed"})"), 0);
  // The gauge must fall back to 0 on the failure path as well, not just after a success.
  EXPECT_EQ(sample(text, "korvane_deployments_in_progress"), 0);
  EXPECT_EQ(sample(text, "korvane_deployment_duration_seconds_count"), timed_before + 1);
  EXPECT_EQ(sample(text, "korvane_events_published_total"), events_before + 1);  // repo_created
  // A lower bound, because the test does not fix how many further commits the service makes.
  EXPECT_GE(sample(text, "korvane_db_group_size_count"), commits_before + 3);
}

TEST_F(MetricsServiceTest, ScrapeWhileAnotherProcessLocksTheStoreAnswersWithTheLastCounts) {
  start({{"MAX_WORKERS", "0"}});
  std::optional<Reply> r = Request(port_, "POST", "/api/repos", registration(url_));
  ASSERT_TRUE(r && r->status == 201);
  const std::string waiting = R"(korvane_repos{status="need_to_deploy"})";
  // The lock must wait until a scrape shows the new row. Otherwise the last known count might
  // still be the one from before the registration, and the check for 1 below would fail.
  ASSERT_TRUE(testsupport::WaitFor([&] { return metric(waiting) == 1; }, 10s)) << scrape();

  // A child process holds the exclusive lock until told to end.
  int ready[2];
  // Two pipes, one for each direction: the child reports on `ready` that it holds the lock, and
  // waits on `release` for the word to let go.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t locker = ::fork();
  if (locker == 0) {
    sqlite3* raw = nullptr;
    // The connection is opened in the child, since SQLite connections must not be carried across a
    // fork.
    if (sqlite3_open(db().c_str(), &raw) != SQLITE_OK) _exit(1);
    // The service may itself be writing at this moment, so the child waits up to 5 s for its turn
    // before it gives up.
    sqlite3_busy_timeout(raw, 5000);
    // The update after it stays uncommitted while the lock is held and is rolled back at the end,
    // so the store's contents do not change.
    if (sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(2);
    (void)sqlite3_exec(raw, "UPDATE repos SET status = 'err'", nullptr, nullptr, nullptr);
    (void)::write(ready[1], "x", 1);
    char c;
    (void)::read(release[0], &c, 1);
    (void)sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    // Leaves with _exit and not by returning, so that the child's copies of the fixture's objects
    // are not destroyed and it does not carry on with the test.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has sent its byte, which it does after taking the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the locking process did not get its lock";
  std::this_thread::sleep_for(1500ms);  // the refresher is now waiting for the lock

  // The store's busy timeout is 5 s: a scrape that waited for the lock would take that long.
  const auto before = std::chrono::steady_clock::now();
  const std::string text = scrape();
  // Measured before the lock is released, so the time covers a scrape made entirely under the
  // lock.
  const auto took = std::chrono::steady_clock::now() - before;
  (void)::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(locker, &status, 0);
  // Well below the 5 s that a wait for the lock would cost, with room for a slow machine.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(sample(text, waiting), 1) << text;
  EXPECT_EQ(sample(text, R"(korvane_repos{status="deleted"})"), 1) << text;  // the planted row
  // The child has set all rows to "err" but not committed; a count other than 0 would mean that
  // its change had leaked into the scrape.
  EXPECT_EQ(sample(text, R"(korvane_repos{status="err"})"), 0) << text;
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Holds an event stream open: connects, sends the request, reads until told to stop.
class StreamClient {
 public:
  explicit StreamClient(int port) : fd_(testsupport::ConnectLoopback(port)) {
    const std::string req = "GET /events HTTP/1.1\r\nHost: t\r\n\r\n";
    (void)::write(fd_, req.data(), req.size());
    // Started after the request has been written, and reads without keeping anything, so the
    // service can go on sending without meeting a full buffer.
    reader_ = std::jthread([this](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested() && ::read(fd_, buf, sizeof buf) > 0) {
      }
    });
  }
  ~StreamClient() {
    // The stop request alone cannot wake a read that is blocked. The shutdown after it makes the
    // read return, and the loop ends.
    reader_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the close: once closed, the descriptor number could be given to another
    // connection while the reader still used it.
    reader_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::jthread reader_;
};

TEST_F(MetricsServiceTest, PromtoolAcceptsAScrapeTakenUnderLoad) {
  if (testsupport::Shell("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not found (Debian package prometheus): the format check is skipped";
  }
  start({{"MAX_WORKERS", "2"}});
  // Held by pointer because a client cannot be copied or moved: its thread has captured `this`,
  // and the vector must be free to grow.
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(std::make_unique<StreamClient>(port_));
  // The load is complete once all three streams are counted, so the scrapes below do not begin
  // with half of them.
  ASSERT_TRUE(testsupport::WaitFor([&] { return metric("korvane_event_stream_clients") == 3; }))
      << scrape();

  std::atomic<int> created{0};
  // Up to 12 registrations with a pause of 100 ms after each, so they spread over at least 1.2 s
  // and overlap the scrapes. If an ASSERT ends the test early, the thread's destructor asks for a
  // stop and joins it, while `created`, declared before it, is still alive.
  std::jthread registrations([&](std::stop_token stop) {
    for (int i = 0; i < 12 && !stop.stop_requested(); ++i) {
      std::optional<Reply> r = Request(port_, "POST", "/api/repos", registration(url_));
      if (r && r->status == 201) ++created;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Scrapes while registrations arrive, deployments run (the stand-in docker takes 2 s to
  // build when told to sleep) and streams receive.
  testsupport::WriteFile(dir_.path() / "build.sleep", "");
  // Waits until a deployment is running, so that the scrapes are taken during work and not ahead
  // of it.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return metric("korvane_deployments_in_progress") > 0; }, 30s))
      << scrape();
  for (int i = 0; i < 6; ++i) {
    const std::string text = scrape();
    const fs::path file = dir_.path() / ("scrape" + std::to_string(i) + ".txt");
    testsupport::WriteFile(file, text);
    // The output goes to a file beside the scrape, so that a failure can show the complaint
    // together with the text it is about.
    EXPECT_EQ(testsupport::Shell("promtool check metrics <" + file.string() + " >" + file.string() +
                                 ".out 2>&1"),
              0)
        << ReadFile(file.string() + ".out") << text;
    // promtool does not look for a series given twice.
    std::set<std::string> seen;
    for (std::size_t pos = 0, eol; (eol = text.find('\n', pos)) != std::string::npos;
         pos = eol + 1) {
      const std::string line = text.substr(pos, eol - pos);
      if (line.starts_with("#")) continue;
      // Cutting at the last space removes the value and keeps a label value that has spaces in it:
      // "korvane_workers 2" becomes "korvane_workers". The insert reports false when that name and
      // its labels were already seen in this scrape.
      EXPECT_TRUE(seen.insert(line.substr(0, line.rfind(' '))).second) << line;
    }
    std::this_thread::sleep_for(300ms);
  }
  registrations.join();
  EXPECT_GT(created.load(), 0);
  // Destroying the clients closes their connections, and the gauge must then return to 0. The wait
  // allows for the time the service needs to notice.
  streams.clear();
  EXPECT_TRUE(testsupport::WaitFor([&] { return metric("korvane_event_stream_clients") == 0; }));
}

}  // namespace
}  // namespace korvane
