// Hostile requests (oversized, malformed, ambiguous framing) and hostile child processes
// (endless output, a grandchild holding the pipes): bounded, refused, and nothing smuggled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

const StartOptions kQuiet{.env = {{"MAX_WORKERS", "0"}, {"RECONCILE_TICK", "3600"}}};
// Sent right behind each bad request: must never be answered on its own.
const std::string kSmuggled = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(HostileRequestTest, MalformedFramingIsRefusedAndNothingIsSmuggled) {
  Service svc;
  ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
  struct Case {
    std::string name;
    std::string request;
    int want;  // 0: a refusal status or a plain close are both fine
  };
  const Case cases[] = {
      {"header of 2 MiB",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"header of 80 KiB",
       "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(80 << 10, 'a') + "\r\n\r\n", 431},
      {"Transfer-Encoding identity",
       "POST /api/repos HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"Transfer-Encoding gzip before the body",
       "POST /api/repos HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: "
       "2\r\n\r\n{}",
       0},
      {"invalid chunk size",
       "POST /api/repos HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"two Content-Length values",
       "POST /api/repos HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}",
       400},
      {"Content-Length with Transfer-Encoding",
       "POST /api/repos HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       0},
      {"Transfer-Encoding with Content-Length",
       "POST /api/repos HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 40\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(svc.port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.request + kSmuggled);
    const std::string got = ReadToClose(fd);  // ends when the server closes (5 s timeout)
    ::close(fd);
    const std::size_t replies = countOf(got, "HTTP/1.1 ");
    EXPECT_LE(replies, 1u) << got.substr(0, 400);
    if (c.want != 0) {
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(c.want)) << got.substr(0, 200);
    } else if (replies == 1) {
      EXPECT_EQ(got.substr(9, 1), "4") << got.substr(0, 200);
    }
    EXPECT_EQ(countOf(got, "{\"status\":\"ok\"}"), 0u) << "smuggled request answered";
    EXPECT_TRUE(svc.Healthy());
  }
  // None of the refused bodies was stored.
  EXPECT_EQ(CountRows(svc.dbPath()), 0);
}

// The request that deleted a record behind a registration: refused whole, the record stays.
TEST(HostileRequestTest, IdentityTransferEncodingSmugglesNoDelete) {
  Service svc;
  ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
  std::optional<Reply> created = Request(svc.port(), "POST", "/api/repos", "{}");
  ASSERT_TRUE(created);
  const std::string id = testsupport::Field(created->body, "id");
  const int fd = Connect(svc.port());
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "POST /api/repos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
          "DELETE /api/repos/" +
              id + " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = ReadToClose(fd);
  ::close(fd);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << got.substr(0, 200);
  EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1u) << got.substr(0, 400);
  EXPECT_EQ(svc.Status(std::stoll(id)), "need_to_deploy");
  EXPECT_EQ(CountRows(svc.dbPath()), 1);
}

// Sends `head` and then body bytes from `next` until the server stops taking them; returns
// (bytes sent, what the server answered).
std::pair<std::size_t, std::string> flood(int port, const std::string& head,
                                          const std::function<std::string()>& next,
                                          std::size_t max_bytes) {
  const int fd = Connect(port, 10s);
  std::atomic<std::size_t> sent{0};
  std::thread writer([&] {
    if (!SendAll(fd, head)) return;
    while (sent < max_bytes) {
      const std::string piece = next();
      if (!SendAll(fd, piece)) return;
      sent += piece.size();
    }
  });
  std::string got = ReadToClose(fd);
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return {sent.load(), got};
}

TEST(HostileRequestTest, EndlessBodiesAreCutOffAtTheLimit) {
  Service svc;
  ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
  const long base_rss = svc.RssKiB();
  const std::string block(65536, 'b');
  const std::size_t hundred_mib = std::size_t{100} << 20;
  {
    SCOPED_TRACE("Content-Length of 100 MiB");
    auto [sent, got] = flood(
        svc.port(),
        "POST /api/repos HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(hundred_mib) +
            "\r\n\r\n",
        [&] { return block; }, hundred_mib);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got.substr(0, 200);
    EXPECT_EQ(countOf(got, "HTTP/1.1 "), 1u);
    EXPECT_LT(sent, hundred_mib) << "the server read the whole body";
    std::cout << "[ figures  ] 100 MiB body: connection closed after " << (sent >> 10)
              << " KiB sent\n";
  }
  {
    SCOPED_TRACE("chunked body that never ends");
    const std::string chunk = "10000\r\n" + block + "\r\n";
    auto [sent, got] = flood(
        svc.port(), "POST /api/repos HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
        [&] { return chunk; }, hundred_mib);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got.substr(0, 200);
    EXPECT_LT(sent, std::size_t{64} << 20) << "connection not bounded by the body limit";
    std::cout << "[ figures  ] endless chunked body: closed after " << (sent >> 10)
              << " KiB sent\n";
  }
  const long rss = svc.RssKiB();
  EXPECT_LT(rss - base_rss, 50 * 1024) << base_rss << " KiB before, " << rss << " after";
  std::cout << "[ figures  ] VmRSS " << base_rss << " KiB before, " << rss << " KiB after\n";
  EXPECT_EQ(CountRows(svc.dbPath()), 0);
  EXPECT_TRUE(svc.Healthy());
}

// Stand-in docker builds that misbehave; the job still ends with the right status and the
// service's memory stays bounded.
TEST(HostileChildTest, FloodingAndLingeringBuildsEndTheJob) {
  const std::size_t flood_bytes = LongTests() ? std::size_t{1} << 30 : std::size_t{256} << 20;
  struct Case {
    std::string name;
    std::string build;  // shell body run for "docker build"
    std::string want_status;
    std::string want_error;
  };
  const Case cases[] = {
      {"output without line feeds",
       "head -c " + std::to_string(flood_bytes) + " /dev/zero | tr '\\0' x\nexit 0", "deployed",
       ""},
      {"grandchild keeps stdout open, build succeeds",
       "sleep 30 &\necho $! > \"$PWD/grandchild.pid\"\nexit 0", "deployed", ""},
      {"grandchild keeps stdout open, build fails",
       "sleep 30 &\necho $! > \"$PWD/grandchild.pid\"\nexit 3", "err",
       "docker build failed: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc;
    svc.Tool("docker", "if [ \"$1\" = build ]; then\n" + c.build + "\nfi\nexit 0");
    const std::string url = testsupport::MakeBareRepo(svc.dir() / "shop.git");
    const std::int64_t id = testsupport::UniqueRepoID();
    PlantRow(svc.dbPath(), id, url, "need_to_deploy");
    ASSERT_TRUE(svc.StartHealthy({.env = {{"MAX_WORKERS", "1"}}})) << svc.Log();
    const long base_rss = svc.RssKiB();
    long peak = base_rss;
    const bool ended = testsupport::WaitFor(
        [&] {
          peak = std::max(peak, svc.RssKiB());
          const std::string s = svc.Status(id);
          return s == "deployed" || s == "err";
        },
        60s);
    EXPECT_TRUE(ended) << svc.Status(id);
    std::optional<Reply> r = Request(svc.port(), "GET", "/api/repos/" + std::to_string(id));
    ASSERT_TRUE(r);
    EXPECT_EQ(testsupport::Field(r->body, "status"), c.want_status);
    EXPECT_EQ(testsupport::Field(r->body, "last_error"),
              c.want_error.empty() ? "null" : c.want_error);
    EXPECT_LT(peak - base_rss, 64 * 1024) << "VmRSS grew by " << peak - base_rss << " KiB";
    std::cout << "[ figures  ] " << c.name << ": VmRSS " << base_rss << " KiB, peak +"
              << peak - base_rss << " KiB\n";
    EXPECT_TRUE(svc.Healthy());
    svc.Kill();
    const fs::path grandchild = svc.dir() / "grandchild.pid";
    if (fs::exists(grandchild)) ::kill(std::stoi(testsupport::ReadFile(grandchild)), SIGKILL);
    std::error_code ec;
    fs::remove_all("/tmp/repo-" + std::to_string(id), ec);
  }
}

}  // namespace
}  // namespace korvane::reliability
