#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/http.h"
#include "internal/api/router.h"
#include "internal/api/test_util.h"
#include "internal/logging/log.h"

namespace korvane::api {
namespace {

using namespace testutil;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";

TEST(RoutingTest, EdgeCasesOverTheWire) {
  TestServer s;
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string content_type{};
    std::string location{};
  };
  const std::string missing = "failed to get repo: sql: no rows in result set\n";
  const Case cases[] = {
      {"GET", "/", 404, "404 page not found\n", std::string(kPlain)},
      {"GET", "/api", 404, "404 page not found\n", std::string(kPlain)},
      {"GET", "/events/", 404, "404 page not found\n", std::string(kPlain)},
      {"GET", "/health/", 404, "404 page not found\n", std::string(kPlain)},
      {"GET", "/health", 200, "{\"status\":\"ok\"}\n", std::string(kJSON)},
      {"POST", "/health", 200, "{\"status\":\"ok\"}\n", std::string(kJSON)},
      {"DELETE", "/health?x=1", 200, "{\"status\":\"ok\"}\n", std::string(kJSON)},
      {"GET", "http://example.com/health", 200, "{\"status\":\"ok\"}\n", std::string(kJSON)},
      {"GET", "/api/repos/", 400, "Invalid repo ID\n", std::string(kPlain)},
      {"GET", "/api/repos/abc", 400, "Invalid repo ID\n", std::string(kPlain)},
      {"GET", "/api/repos/12345678901234567890", 400, "Invalid repo ID\n", std::string(kPlain)},
      {"GET", "/api/repos/9223372036854775807", 404, missing, std::string(kPlain)},
      {"GET", "/api/repos/-9223372036854775808", 404, missing, std::string(kPlain)},
      {"GET", "/api/repos/-1", 404, missing, std::string(kPlain)},
      {"GET", "/api/repos/+", 400, "Invalid repo ID\n", std::string(kPlain)},
      {"POST", "/api/repos/abc/stop", 400, "Invalid repo ID\n", std::string(kPlain)},
      {"GET", "/api/repos/7/stop", 405, "Method not allowed\n", std::string(kPlain)},
      {"POST", "/api/repos/7/pause", 400, "Invalid action\n", std::string(kPlain)},
      {"POST", "/api/repos/7/", 400, "Invalid action\n", std::string(kPlain)},
      {"GET", "/api/repos/7/", 405, "Method not allowed\n", std::string(kPlain)},
      {"PUT", "/api/repos", 405, "Method not allowed\n", std::string(kPlain)},
      {"PUT", "/api/repos/7", 405, "Method not allowed\n", std::string(kPlain)},
      {"get", "/api/repos", 405, "Method not allowed\n", std::string(kPlain)},
      {"POST", "/api/repos/7/stop/extra", 404, missing, std::string(kPlain)},  // reaches stopRepo
      {"GET", "//api//repos", 301, "", "", "/api/repos"},
      {"GET", "/api/repos/7/../8?x=1", 301, "", "", "/api/repos/8?x=1"},
      {"GET", "/api/./repos/?", 301, "", "", "/api/repos/"},  // empty query dropped
      {"GET", "api/repos", 400, "400 Bad Request\n", std::string(kPlain)},
      {"GET", "/a%20b/../c%3F", 301, "", "", "/c%3F"},  // decoded, cleaned, escaped again
      {"GET", "/api/%72epos", 200, "null\n", std::string(kJSON)},     // percent-decoded path
      {"GET", "/api/repos%2F5", 404, missing, std::string(kPlain)},    // %2F is a slash
      {"GET", "/x%zz", 400, "400 Bad Request\n", std::string(kPlain)},
      {"CONNECT", "/api//repos", 404, "404 page not found\n", std::string(kPlain)},  // no clean
      {"CONNECT", "/api/repos", 405, "Method not allowed\n", std::string(kPlain)},
      {"CONNECT", "example.com:443", 404, "404 page not found\n", std::string(kPlain)},
      {"OPTIONS", "*", 200, ""},
      {"GET", "*", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = Do(s.port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Get("content-type"), c.content_type);
    EXPECT_EQ(res.Get("location"), c.location);
    if (c.content_type == kPlain) {
      EXPECT_EQ(res.Get("x-content-type-options"), "nosniff");
    }
    EXPECT_FALSE(res.Has("access-control-allow-origin"));
  }
}

TEST(RoutingTest, StarTargetClosesHTTP11ButOptionsStarDoesNot) {
  TestServer s;
  RawConn conn(s.port());
  conn.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\nGET * HTTP/1.1\r\nHost: t\r\n\r\n");
  Response options = ReadResponse(conn);
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Get("content-length"), "0");
  Response star = ReadResponse(conn);
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.Get("connection"), "close");
  EXPECT_EQ(star.body, "");
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(RoutingTest, HeadGetsHeadersOnly) {
  TestServer s;
  RawConn conn(s.port());
  conn.Send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\nGET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  Response head = ReadResponse(conn, /*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("content-length"), "16");
  Response get = ReadResponse(conn);  // the next bytes are the second reply, not a body
  EXPECT_EQ(get.body, "{\"status\":\"ok\"}\n");
}

TEST(CleanPathTest, Rules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "/"},           {"a/b", "/a/b"},       {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/b/../..", "/"}, {"/../../x", "/x"},   {"/a/..", "/"},     {"/a/../", "/"},
      {"/.", "/"},         {"/a/.", "/a"},       {"/a/b/", "/a/b/"}, {"/..a/b..", "/..a/b.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(ConnectionTest, KeepAliveAndHTTP10) {
  TestServer s;
  {  // HTTP/1.1: several requests on one connection, pipelined
    RawConn conn(s.port());
    conn.Send(Request("GET", "/health") + Request("GET", "/nope") + Request("GET", "/health"));
    EXPECT_EQ(ReadResponse(conn).status, 200);
    EXPECT_EQ(ReadResponse(conn).status, 404);
    EXPECT_EQ(ReadResponse(conn).status, 200);
    EXPECT_FALSE(conn.WaitClosed(50ms));
  }
  {  // HTTP/1.0 without keep-alive: one reply, then the server closes
    RawConn conn(s.port());
    conn.Send("GET /health HTTP/1.0\r\n\r\n");
    Response res = ReadResponse(conn);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.head.substr(0, 8), "HTTP/1.0");
    EXPECT_TRUE(conn.WaitClosed());
  }
  {  // HTTP/1.0 with keep-alive
    RawConn conn(s.port());
    conn.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response res = ReadResponse(conn);
    EXPECT_EQ(res.Get("connection"), "keep-alive");
    conn.Send("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadResponse(conn).status, 200);
    EXPECT_TRUE(conn.WaitClosed());
  }
  {  // "Connection: close" from an HTTP/1.1 client
    RawConn conn(s.port());
    conn.Send(Request("GET", "/health", {}, "Connection: close\r\n"));
    EXPECT_EQ(ReadResponse(conn).status, 200);
    EXPECT_TRUE(conn.WaitClosed());
  }
}

// Requests too large to hold are refused before they are read into memory.
TEST(ConnectionTest, OversizedRequestsAreRefused) {
  TestServer s;
  {  // declared body over 1 MiB: refused from the header alone
    RawConn conn(s.port());
    conn.Send("POST /api/repos HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n{\"a\":");
    Response res = ReadResponse(conn);
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(res.Get("content-type"), kPlain);
    EXPECT_EQ(res.Get("connection"), "close");
    EXPECT_EQ(res.body.back(), '\n');
    EXPECT_TRUE(conn.WaitClosed());
  }
  {  // chunked body that grows past 1 MiB
    RawConn conn(s.port());
    conn.Send("POST /api/repos HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 20; ++i) {
      if (!conn.Send("10000\r\n" + chunk + "\r\n")) break;
    }
    EXPECT_EQ(ReadResponse(conn).status, 413);
  }
  {  // headers over 1 MiB
    RawConn conn(s.port());
    const std::string big(1100 * 1024, 'h');
    conn.Send("GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n");
    Response res = ReadResponse(conn);
    EXPECT_EQ(res.status, 431);
    EXPECT_EQ(res.Get("x-content-type-options"), "nosniff");
  }
  {  // a body just under the limit is accepted and decoded
    const std::string url(1024 * 1024 - 64, 'u');
    Response res = Do(s.port(), "POST", "/api/repos", "{\"repo_url\":\"" + url + "\"}");
    EXPECT_EQ(res.status, 201);
  }
  EXPECT_EQ(Do(s.port(), "GET", "/health").status, 200);
}

TEST(ConnectionTest, MalformedRequestGets400AndClose) {
  TestServer s;
  RawConn conn(s.port());
  conn.Send("GARBAGE\r\n\r\n");
  Response res = ReadResponse(conn);
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(ServerLifecycleTest, ShutdownBeforeStartDoesNothing) {
  TestServer s;  // for a database and a bus
  std::unique_ptr<HTTPServer> idle = NewHTTPServer(*s.database, *s.bus);
  EXPECT_TRUE(idle->Shutdown());
  EXPECT_EQ(idle->Port(), 0);
  // A Start that comes after the stop does not begin serving.
  model::Status late = idle->Start("127.0.0.1:0");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kServerClosed);
  EXPECT_EQ(idle->Port(), 0);
}

TEST(ServerLifecycleTest, StartLogsAndReportsListenErrors) {
  std::vector<std::string> lines;
  std::mutex mu;
  logging::Capture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  TestServer s;
  {
    std::lock_guard lock(mu);
    bool found = false;
    for (const std::string& l : lines) found |= l.find("HTTP server starting on 127.0.0.1:0") != l.npos;
    EXPECT_TRUE(found);
  }
  std::unique_ptr<HTTPServer> second = NewHTTPServer(*s.database, *s.bus);
  const std::string addr = "127.0.0.1:" + std::to_string(s.port());
  model::Status result = second->Start(addr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(second->Shutdown());  // after a failed Start: returns at once

  std::unique_ptr<HTTPServer> third = NewHTTPServer(*s.database, *s.bus);
  model::Status bad = third->Start("127.0.0.1:http-ish");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("listen tcp 127.0.0.1:http-ish: ", 0), 0u);
}

TEST(ServerLifecycleTest, AllInterfacesForColonPort) {
  TestServer db_and_bus;
  std::unique_ptr<HTTPServer> server = NewHTTPServer(*db_and_bus.database, *db_and_bus.bus);
  model::Status result;
  std::thread t([&] { result = server->Start(":0"); });
  ASSERT_TRUE(WaitFor([&] { return server->Port() != 0; }));
  EXPECT_EQ(Do(server->Port(), "GET", "/health").status, 200);  // reached over 127.0.0.1
  EXPECT_TRUE(server->Shutdown());
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kServerClosed);
}

TEST(ServerLifecycleTest, ShutdownClosesIdleAndFinishesBusyConnections) {
  auto s = std::make_unique<TestServer>();
  const std::uint16_t port = s->port();
  RawConn idle(port);
  idle.Send(Request("GET", "/health"));
  EXPECT_EQ(ReadResponse(idle).status, 200);  // now idle between requests
  // Half a request line: not handled yet, so the stop does not wait for it.
  RawConn stalled(port);
  stalled.Send("GET /hea");
  // A request in progress: its header is read (the server asks for the body), no body yet.
  RawConn busy(port);
  busy.Send("POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(busy.ReadUntilContains("100 Continue\r\n\r\n"));
  busy.data.clear();
  auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(stalled.WaitClosed());
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // waits for `busy`
  busy.Send("{}");
  Response res = ReadResponse(busy);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(busy.WaitClosed());  // no further request once shutting down
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // Nobody listens any more.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace
}  // namespace korvane::api
