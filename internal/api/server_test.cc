#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/http.h"
#include "internal/api/router.h"
#include "internal/config/deploy_actions.h"
#include "internal/logging/log.h"
#include "internal/model/repo.h"
#include "tests/support/api_test_util.h"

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
      {"GET", "/api/%72epos", 200, "null\n", std::string(kJSON)},    // percent-decoded path
      {"GET", "/api/repos%2F5", 404, missing, std::string(kPlain)},  // %2F is a slash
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
      {"", "/"},           {"a/b", "/a/b"},    {"//a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
      {"/a/b/../..", "/"}, {"/../../x", "/x"}, {"/a/..", "/"},     {"/a/../", "/"},
      {"/.", "/"},         {"/a/.", "/a"},     {"/a/b/", "/a/b/"}, {"/..a/b..", "/..a/b.."},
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
  {  // a header just under 64 KiB is served
    RawConn conn(s.port());
    conn.Send("GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(63 * 1024, 'h') +
              "\r\n\r\n");
    EXPECT_EQ(ReadResponse(conn).status, 200);
  }
  {  // headers over 64 KiB
    RawConn conn(s.port());
    const std::string big(65 * 1024, 'h');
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
  EXPECT_TRUE(late.error().Is(model::ErrorKind::kCancelled));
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
    for (const std::string& l : lines)
      found |= l.find("HTTP server starting on 127.0.0.1:0") != l.npos;
    EXPECT_TRUE(found);
  }
  std::unique_ptr<HTTPServer> second = NewHTTPServer(*s.database, *s.bus);
  const std::string addr = "127.0.0.1:" + std::to_string(s.port());
  model::Status result = second->Start(addr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "listen tcp " + addr + ": bind: address already in use");
  EXPECT_FALSE(result.error().Is(model::ErrorKind::kCancelled));  // a failure, not a stop
  EXPECT_TRUE(second->Shutdown());  // after a failed Start: returns at once

  std::unique_ptr<HTTPServer> third = NewHTTPServer(*s.database, *s.bus);
  model::Status bad = third->Start("127.0.0.1:http-ish");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("listen tcp 127.0.0.1:http-ish: ", 0), 0u);
  EXPECT_FALSE(bad.error().Is(model::ErrorKind::kCancelled));
}

// The rows behind a setting are those of the settings the server was configured with.
TEST(ServerLifecycleTest, GatedRowsFollowTheServersSettings) {
  TestServer off;
  TestServer on({}, {.on = true});
  Response r = Do(off.port(), "POST", "/api/repos/1/redeploy");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid action\n");
  r = Do(on.port(), "POST", "/api/repos/1/redeploy");
  EXPECT_EQ(r.status, 404);  // routed: the record is missing
  EXPECT_EQ(r.body, "failed to get repo: sql: no rows in result set\n");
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
  EXPECT_TRUE(result.error().Is(model::ErrorKind::kCancelled));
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
  busy.Send(
      "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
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
  EXPECT_EQ(testsupport::ConnectLoopback(port), -1);
}

// A connection beyond the cap, when none of those held is idle (each an event stream), is
// answered before it sends anything, and closed; once a connection ends, new ones are served.
TEST(ConnectionLimitTest, BeyondTheCapA503AtOnceThenServiceResumes) {
  TestServer s(ServerLimits{.max_connections = 3});
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port()));
    held.back()->Send(Request("GET", "/events"));
    EXPECT_TRUE(held.back()->ReadUntilContains("\r\n\r\n"));  // each one counted, streaming
  }
  for (int i = 0; i < 2; ++i) {
    RawConn extra(s.port());  // sends nothing
    Response res = ReadResponse(extra);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "server busy\n");
    EXPECT_EQ(res.Get("content-type"), kPlain);
    EXPECT_EQ(res.Get("x-content-type-options"), "nosniff");
    EXPECT_EQ(res.Get("connection"), "close");
    EXPECT_TRUE(extra.WaitClosed());
  }
  {  // a refused client that had sent its request still reads the 503
    RawConn extra(s.port());
    extra.Send(Request("POST", "/api/repos", "{}"));
    EXPECT_EQ(ReadResponse(extra).status, 503);
    EXPECT_TRUE(extra.WaitClosed());
  }
  EXPECT_TRUE(s.store().ListByUser("").value().empty());  // the refused POST did nothing
  // The held streams still carry events.
  ASSERT_EQ(Do(s.port(), "GET", "/health").status, 503);
  held[1].reset();
  EXPECT_TRUE(WaitFor([&] { return Do(s.port(), "GET", "/health").status == 200; }));
  // The last probe's connection may still be finishing its reply (not idle, so not closed for
  // room): a 503 then is the cap's answer, unread, and the request is sent again.
  Response posted;
  EXPECT_TRUE(WaitFor([&] {
    held[1] = std::make_unique<RawConn>(s.port());
    held[1]->Send(Request("POST", "/api/repos", R"({"repo_url":"https://example.com/k.git"})"));
    posted = ReadResponse(*held[1]);
    return posted.status != 503;
  }));
  EXPECT_EQ(posted.status, 201);
  EXPECT_TRUE(held[0]->ReadUntilContains("example.com/k.git"));
  EXPECT_TRUE(held[2]->ReadUntilContains("example.com/k.git"));
}

// At the cap a new connection closes the one idle the longest, a half-sent request counting
// as idle; streams are never closed for room, and with none idle the 503 answers.
TEST(ConnectionLimitTest, AtTheCapTheLongestIdleMakesRoom) {
  TestServer s(ServerLimits{.max_connections = 3});
  RawConn stream(s.port());
  stream.Send(Request("GET", "/events"));
  ASSERT_TRUE(stream.ReadUntilContains("\r\n\r\n"));
  RawConn half(s.port());
  ASSERT_TRUE(half.Send("GET /health HTTP/1.1\r\nHost: t\r\n"));  // idle since accepted
  RawConn quiet(s.port());                                        // idle since accepted

  RawConn first(s.port());  // closes `half`, idle the longest
  EXPECT_TRUE(half.WaitClosed());
  EXPECT_EQ(half.data, "");  // closed, not answered
  first.Send(Request("GET", "/health"));
  EXPECT_EQ(ReadResponse(first).status, 200);

  RawConn second(s.port());  // closes `quiet`
  EXPECT_TRUE(quiet.WaitClosed());
  first.Send(Request("GET", "/health"));  // busy, then idle again after `second` came
  EXPECT_EQ(ReadResponse(first).status, 200);
  RawConn third(s.port());  // closes `second`
  EXPECT_TRUE(second.WaitClosed());
  first.Send(Request("GET", "/health"));
  EXPECT_EQ(ReadResponse(first).status, 200);

  // Once every connection streams, nobody is idle: the 503, and the streams are left alone.
  first.Send(Request("GET", "/events"));
  ASSERT_TRUE(first.ReadUntilContains("\r\n\r\n"));
  third.Send(Request("GET", "/events"));
  ASSERT_TRUE(third.ReadUntilContains("\r\n\r\n"));
  RawConn refused(s.port());
  EXPECT_EQ(ReadResponse(refused).status, 503);
  stream.Close();
  EXPECT_TRUE(WaitFor([&] {
    RawConn poster(s.port());
    poster.Send(Request("POST", "/api/repos", R"({"repo_url":"https://example.com/e.git"})"));
    return ReadResponse(poster).status == 201;
  }));
  EXPECT_TRUE(first.ReadUntilContains("example.com/e.git"));
  EXPECT_TRUE(third.ReadUntilContains("example.com/e.git"));
}

// Past the per-address cap a connection gets the 503 even with idle ones to close.
TEST(ConnectionLimitTest, PerAddressCapAnswers503) {
  TestServer s(ServerLimits{.max_connections = 10, .max_connections_per_address = 2});
  RawConn a(s.port());
  RawConn b(s.port());
  a.Send(Request("GET", "/health"));
  EXPECT_EQ(ReadResponse(a).status, 200);
  RawConn c(s.port());
  const Response refused = ReadResponse(c);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "server busy\n");
  b.Send(Request("GET", "/health"));  // not closed for `c`
  EXPECT_EQ(ReadResponse(b).status, 200);
  b.Close();
  EXPECT_TRUE(WaitFor([&] { return Do(s.port(), "GET", "/health").status == 200; }));
}

// A client that is too slow sending a request, or idle for too long, is cut; an event stream,
// which only the server writes to, is not.
TEST(ConnectionLimitTest, SlowRequestsAndIdleConnectionsAreCutStreamsAreNot) {
  TestServer s(ServerLimits{.request_timeout = 300ms, .idle_timeout = 600ms});
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"new connection that sends nothing", ""},
      {"half a request line", "GET /hea"},
      {"header without its end", "GET /health HTTP/1.1\r\nHost: t\r\n"},
      {"body half sent", "POST /api/repos HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n{\"a"},
      {"chunked body not ended",
       "POST /api/repos HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"},
      {"idle after a reply", Request("GET", "/health")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port());
    if (!c.sent.empty()) conn.Send(c.sent);
    EXPECT_TRUE(conn.WaitClosed(10s));
    EXPECT_EQ(conn.data.find("HTTP/1.1 2"),
              c.name == "idle after a reply" ? 0u : std::string::npos);
  }
  {  // a header trickled a byte at a time: the limit runs from its first byte
    RawConn conn(s.port());
    const std::string request = Request("GET", "/health") + std::string(200, ' ');
    std::size_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; sent < request.size() && conn.Send(request.substr(sent, 1)); ++sent) {
      if (conn.ReadUntil([](const std::string&) { return false; }, 20ms)) break;
      if (conn.eof || std::chrono::steady_clock::now() - start > 10s) break;
    }
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_LT(sent, request.size()) << "the whole request went in";
  }
  {  // an event stream outlives both limits
    RawConn stream(s.port());
    stream.Send(Request("GET", "/events"));
    ASSERT_TRUE(stream.ReadUntilContains("event: connected"));
    std::this_thread::sleep_for(1500ms);  // well past both limits
    EXPECT_EQ(Do(s.port(), "POST", "/api/repos", "{}").status, 201);
    EXPECT_TRUE(stream.ReadUntilContains("event: repo_created"));
    EXPECT_FALSE(stream.eof);
  }
  EXPECT_EQ(Do(s.port(), "GET", "/health").status, 200);
}

// Only a final "chunked" frames a body; any other Transfer-Encoding is refused before what
// follows the header can be taken for a request of its own.
TEST(ConnectionTest, TransferEncodingOtherThanFinalChunkedIsRefused) {
  TestServer s;
  model::Repo repo{.repo_url = "u", .status = "deployed"};
  ASSERT_TRUE(s.store().Create(repo));
  const std::string smuggled =
      "DELETE /api/repos/" + std::to_string(repo.id) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string te :
       {"Transfer-Encoding: identity\r\n", "Transfer-Encoding: gzip\r\n",
        "Transfer-Encoding: chunked, identity\r\n", "Transfer-Encoding: \r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"}) {
    SCOPED_TRACE(te);
    RawConn conn(s.port());
    conn.Send("POST /api/repos HTTP/1.1\r\nHost: x\r\n" + te + "\r\n" + smuggled);
    Response res = ReadResponse(conn);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "400 Bad Request\n");
    EXPECT_EQ(res.Get("connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(conn.data, "");  // nothing answered the smuggled request
  }
  EXPECT_EQ(s.store().Get(repo.id)->status, "deployed");
  EXPECT_TRUE(s.store().ListByUser("").value().size() == 1);  // no POST was handled
  // A chunked body still works, and so does the request behind it.
  RawConn conn(s.port());
  conn.Send(
      "POST /api/repos HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\n{}\r\n0\r\n\r\n" +
      Request("GET", "/health"));
  EXPECT_EQ(ReadResponse(conn).status, 201);
  EXPECT_EQ(ReadResponse(conn).status, 200);
}

// HEAD /events gets the stream's header and no body; no subscription stays behind, and the
// connection carries the next request.
TEST(RoutingTest, HeadEventsGetsHeadersOnly) {
  TestServer s;
  const std::size_t subscribers = s.bus->SubscriberCount();
  RawConn conn(s.port());
  conn.Send("HEAD /events HTTP/1.1\r\nHost: t\r\n\r\n" + Request("GET", "/health"));
  Response head = ReadResponse(conn, /*head_only=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("content-type"), "text/event-stream");
  EXPECT_EQ(head.Get("cache-control"), "no-cache");
  EXPECT_EQ(head.Get("access-control-allow-origin"), "*");
  Response next = ReadResponse(conn);  // the next bytes are the second reply, not a frame
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(s.bus->SubscriberCount(), subscribers);
  RawConn old(s.port());
  old.Send("HEAD /events HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.WaitClosed());
  EXPECT_EQ(old.data.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(old.data.find("event:"), std::string::npos);
  EXPECT_EQ(old.data.substr(old.data.size() - 4), "\r\n\r\n");
  EXPECT_EQ(s.bus->SubscriberCount(), subscribers);
}

// A list of several MiB is sent in pieces: the same bytes and Content-Length as one JSON
// reply, with the connection kept alive after it.
TEST(RepoListTest, LargeListIsTheSameBytesAsOneReply) {
  TestServer s;
  for (int i = 0; i < 24; ++i) {
    // Escaped characters and invalid UTF-8 change the length when encoded.
    model::Repo repo{.repo_url = "https://g/<r>&" + std::to_string(i) +
                                 std::string(200 * 1024, static_cast<char>('a' + i % 26)) +
                                 "<\xff\xe2\x80\xa8>",
                     .status = i % 5 == 0 ? "err" : "deployed",
                     .user_id = "owner",
                     .type = "nodejs"};
    ASSERT_TRUE(s.store().Create(repo));
    if (i % 3 == 0) repo.image_tag = "img:" + std::to_string(i);
    ASSERT_TRUE(s.store().Update(repo));
  }
  const std::string want = model::ToJSON(s.store().ListByStatus("deployed").value()) + "\n";
  const std::string want_user = model::ToJSON(s.store().ListByUser("owner").value()) + "\n";
  ASSERT_GT(want.size(), std::size_t{3} << 20);  // well past the size sent in pieces
  RawConn conn(s.port());
  conn.Send(Request("GET", "/api/repos") + Request("GET", "/api/repos?user_id=owner") +
            Request("GET", "/health"));
  Response get = ReadResponse(conn);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Get("content-type"), kJSON);
  EXPECT_EQ(get.Get("content-length"), std::to_string(want.size()));
  EXPECT_FALSE(get.Has("transfer-encoding"));
  EXPECT_TRUE(get.body == want) << "bodies differ; sizes " << get.body.size() << " and "
                                << want.size();
  Response by_user = ReadResponse(conn);
  EXPECT_EQ(by_user.Get("content-length"), std::to_string(want_user.size()));
  EXPECT_TRUE(by_user.body == want_user);
  EXPECT_EQ(ReadResponse(conn).body, "{\"status\":\"ok\"}\n");
  // Small lists and the empty list are unchanged.
  EXPECT_EQ(Do(s.port(), "GET", "/api/repos?user_id=nobody").body, "null\n");
}

}  // namespace
}  // namespace korvane::api
