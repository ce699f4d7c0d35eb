// The built service over real sockets: a DNS rebinding page (a browser's requests under a
// foreign Host) is refused on every path; connections that send nothing cannot shut others
// out at the connection cap; the per-address cap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

// Sockets closed by the destructor.
struct Sockets {
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

const StartOptions kQuiet{.env = {{"MAX_WORKERS", "0"}, {"RECONCILE_TICK", "3600"}}};

struct Raw {
  int status = 0;
  std::string body;
};

// `head` (request line and header lines, without the blank line) sent with
// "Connection: close" and `body`; the status and body read until the server closes.
Raw roundTrip(int port, const std::string& head, const std::string& body = "") {
  Raw out;
  const int fd = Connect(port);
  if (fd < 0) return out;
  std::string req = head + "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  const bool sent = SendAll(fd, req);
  const std::string got = ReadToClose(fd);
  ::close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  if (!sent || !got.starts_with("HTTP/1.") || end == std::string::npos) return out;
  out.status = std::atoi(got.c_str() + 9);
  out.body = got.substr(end + 4);
  return out;
}

// What a page served under `host` sends to its own origin, a same-origin fetch.
std::string fromPage(const std::string& method, const std::string& target,
                     const std::string& host) {
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: application/json";
}

const std::string kBody = R"({"repo_url":"https://example.com/r.git","user_id":"u"})";

std::int64_t createdID(const std::string& body) {
  const std::size_t at = body.find("\"id\":");
  return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + 5);
}

TEST(BrowserHostTest, RebindingPageRefusedOnEveryPathOwnNamesServed) {
  Service svc;
  ASSERT_TRUE(svc.StartHealthy(kQuiet)) << svc.Log();
  const int port = svc.port();
  const std::string rebound = "rebind.attacker.example:" + std::to_string(port);
  // A record to aim at, registered by a client that is no browser.
  const Raw plain = roundTrip(port, "POST /api/repos HTTP/1.1\r\nHost: " + rebound, kBody);
  ASSERT_EQ(plain.status, 201) << plain.body;
  const std::string id = std::to_string(createdID(plain.body));

  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"POST", "/api/repos", kBody},
      {"DELETE", "/api/repos/" + id, ""},
      {"POST", "/api/repos/" + id + "/stop", ""},
      {"GET", "/api/repos?user_id=u", ""},
      {"GET", "/api/repos/" + id, ""},
      {"GET", "/events", ""},
      {"GET", "/ui/", ""},
      {"GET", "/health", ""},
      {"GET", "/metrics", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Raw r = roundTrip(port, fromPage(c.method, c.target, rebound), c.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "host not allowed\n");
  }
  // The /health probe kept alive, as a page's fetch would send it.
  {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /health HTTP/1.1\r\nHost: " + rebound +
                                "\r\nSec-Fetch-Site: same-origin\r\n\r\n"));
    char head[12];
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(head, 12), "HTTP/1.1 403");
    ::close(fd);
  }
  // Origin without a Host field.
  EXPECT_EQ(roundTrip(port, "GET /api/repos HTTP/1.0\r\nOrigin: http://127.0.0.1").status, 403);
  std::optional<Reply> record = Request(port, "GET", "/api/repos/" + id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, 200);  // not deleted
  EXPECT_NE(record->body.find("need_to_deploy"), std::string::npos) << record->body;

  // Under the machine's own names the same page requests are served.
  for (const std::string& host :
       {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port),
        "LOCALHOST.:" + std::to_string(port), "[::1]:" + std::to_string(port)}) {
    SCOPED_TRACE(host);
    const Raw created = roundTrip(port, fromPage("POST", "/api/repos", host), kBody);
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(roundTrip(port, fromPage("GET", "/ui/", host)).status, 200);
    const std::string other = std::to_string(createdID(created.body));
    EXPECT_EQ(roundTrip(port, fromPage("DELETE", "/api/repos/" + other, host)).status, 204);
  }
  EXPECT_TRUE(svc.Healthy());

  // ALLOWED_HOSTS names the public name of a reverse proxy.
  ASSERT_EQ(svc.Stop(), 0);
  StartOptions listed = kQuiet;
  listed.env["ALLOWED_HOSTS"] = "deploy.example.com, ops.example.com";
  ASSERT_TRUE(svc.StartHealthy(listed)) << svc.Log();
  EXPECT_EQ(
      roundTrip(svc.port(), fromPage("POST", "/api/repos", "Deploy.Example.com"), kBody).status,
      201);
  EXPECT_EQ(roundTrip(svc.port(), fromPage("GET", "/api/repos", "ops.example.com:443")).status,
            200);
  EXPECT_EQ(roundTrip(svc.port(), fromPage("GET", "/api/repos", rebound)).status, 403);
  ASSERT_EQ(svc.Stop(), 0);
  listed.env["ALLOWED_HOSTS"] = "*";
  ASSERT_TRUE(svc.StartHealthy(listed)) << svc.Log();
  EXPECT_EQ(roundTrip(svc.port(), fromPage("GET", "/api/repos", rebound)).status, 200);
}

// A loopback connection from `source` (127.0.0.x), or -1.
int connectFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the server closed `fd` (without sending anything, for an idle connection).
bool closedByServer(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(IdleConnectionTest, IdleConnectionsAtTheCapMakeRoomForHealth) {
  constexpr int kCap = 100;
  Service svc;
  StartOptions opts = kQuiet;
  opts.env["MAX_CONNECTIONS"] = std::to_string(kCap);
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  // The cap filled with connections that send nothing, and a fifth of them half a request.
  Sockets idle;
  for (int i = 0; i < kCap; ++i) {
    const int fd = Connect(svc.port());
    ASSERT_GE(fd, 0);
    if (i % 5 == 0) ASSERT_TRUE(SendAll(fd, "GET /api/rep"));
    idle.fds.push_back(fd);
  }
  // The attacker keeps reopening them while probes come in: every probe is answered.
  int answered = 0;
  for (int round = 0; round < 20; ++round) {
    const int fd = Connect(svc.port());
    ASSERT_GE(fd, 0);
    idle.fds.push_back(fd);
    std::optional<Reply> health = Request(svc.port(), "GET", "/health");
    if (health && health->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 20);
  // The oldest were closed to make room, without a reply.
  EXPECT_TRUE(closedByServer(idle.fds[0]));
  EXPECT_TRUE(closedByServer(idle.fds[1]));
  std::optional<Reply> created = Request(svc.port(), "POST", "/api/repos", kBody);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  std::cout << "[ figures  ] MAX_CONNECTIONS " << kCap << " held by idle connections: " << answered
            << " of 20 /health probes answered 200\n";
}

TEST(IdleConnectionTest, PerAddressCapLeavesOtherAddressesServed) {
  Service svc;
  StartOptions opts = kQuiet;
  opts.env["MAX_CONNECTIONS_PER_ADDRESS"] = "20";
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();
  Sockets held;
  for (int i = 0; i < 20; ++i) {
    const int fd = connectFrom("127.0.0.2", svc.port());
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
  }
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const int fd = connectFrom("127.0.0.2", svc.port());
        if (fd < 0) return false;
        const std::string got = ReadToClose(fd);
        ::close(fd);
        return got.starts_with("HTTP/1.1 503") && got.ends_with("\r\n\r\nserver busy\n");
      },
      10s));
  // Another address, and the idle ones of the first are left alone.
  std::optional<Reply> health = Request(svc.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ASSERT_TRUE(SendAll(held.fds[0], "GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  char head[12];
  ASSERT_EQ(::recv(held.fds[0], head, sizeof head, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
}

}  // namespace
}  // namespace korvane::reliability
