// The access rules as the HTTP server applies them, over real sockets.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/api/endpoint.h"
#include "internal/api/http.h"
#include "internal/auth/auth.h"
#include "internal/logging/log.h"
#include "internal/model/repo.h"
#include "tests/support/api_test_util.h"

namespace korvane::auth {
namespace {

using namespace api::testutil;

// Runs real HTTP servers on loopback and checks which callers get through, by token scope, web
// origin and owning user. Each test builds an Access, through withTokens, openAccess or AddToken,
// and moves it into an AccessServer, which serves on its own thread until it is destroyed.
// Requests go out through send as raw header lines. The tests compare status, header fields and
// body, and several then count stored records to see that refused writes left nothing behind.
// Requests within a test share one database, so their order matters to the later counts.
constexpr std::string_view kAdmin = "adm-7f3e9c1b";
constexpr std::string_view kRead = "rd-52a9d04e";

// A server like TestServer's, with the access rules set before it starts.
class AccessServer {
 public:
  // The access rules must be in place before the thread starts, since requests can arrive as soon
  // as the port is open. Start blocks while serving, so it needs its own thread. Port 0 lets the
  // system pick a free port, and a nonzero Port() is the sign that the server listens. A
  // constructor cannot use the ASSERT macros, hence ADD_FAILURE.
  explicit AccessServer(Access access) : dir(testsupport::MakeTempDir()) {
    testsupport::ApplyMigrations(dir + "/korvane.db");
    database = db::Open(dir + "/korvane.db");
    bus = events::NewBus();
    server = api::NewHTTPServer(*database, *bus);
    server->SetAccess(std::move(access));
    thread = std::thread([this] { result = server->Start("127.0.0.1:0"); });
    if (!WaitFor([this] { return server->Port() != 0; })) ADD_FAILURE() << "server not up";
  }
  // Shutdown has to come before join: Start returns only once the server is stopped, so joining
  // first would wait forever.
  ~AccessServer() {
    EXPECT_TRUE(server->Shutdown());
    thread.join();
  }
  [[nodiscard]] std::uint16_t port() const { return server->Port(); }
  // Counts the records still waiting to be deployed, the status a newly posted one has. A failed
  // query also counts as 0.
  [[nodiscard]] std::size_t stored() const {
    auto repos = database->Repos().ListByStatus(model::kStatusNeedToDeploy);
    return repos ? repos->size() : 0;
  }
  // One request with extra header lines ("Name: value\r\n"...) on its own connection.
  Response send(std::string_view method, std::string_view target, std::string_view extra = {},
                std::string_view body = {}) const {
    RawConn conn(port());
    conn.Send(api::testutil::Request(method, target, body, extra));
    // A reply to HEAD may announce a Content-Length but has no body, so the reader must be told
    // not to wait for one.
    return ReadResponse(conn, method == "HEAD");
  }

  std::string dir;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<events::Bus> bus;
  // Declared after the database and the bus it was given by reference, so it is destroyed before
  // them.
  std::unique_ptr<api::HTTPServer> server;
  std::thread thread;
  // Written by the server thread, so it may be read only after the join.
  model::Status result;
};

// The test client sends "Host: test": the name the server is reached under, as set in
// ALLOWED_HOSTS.
constexpr std::string_view kTestHost = "test";

Access withTokens(std::string cors = "") {
  model::Result<Access> access = Access::Load({.api_token = std::string(kAdmin),
                                               .api_read_token = std::string(kRead),
                                               .cors_origins = cors,
                                               .allowed_hosts = std::string(kTestHost)});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so only works in void
  // functions. After a failed load the test goes on with a default Access.
  EXPECT_TRUE(access.has_value());
  return access ? std::move(*access) : Access();
}

// No tokens, no listed origins.
Access openAccess() {
  model::Result<Access> access = Access::Load({.allowed_hosts = std::string(kTestHost)});
  EXPECT_TRUE(access.has_value());
  return access ? std::move(*access) : Access();
}

// The line ends in CRLF, so the result can be joined to other header lines in any order.
std::string bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

constexpr std::string_view kJSONBody = R"({"repo_url":"https://example.com/a.git","user_id":"u"})";

TEST(ServerAccess, NoTokenConfiguredKeepsEveryRouteOpen) {
  AccessServer s{openAccess()};
  Response r = s.send("POST", "/api/repos", "Content-Type: application/json\r\n", kJSONBody);
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(r.Has("www-authenticate"));
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
  r = s.send("GET", "/api/repos?user_id=u");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("example.com/a.git"), std::string::npos);
  // A token sent to a server without tokens changes nothing.
  r = s.send("DELETE", "/api/repos/999", bearer("whatever"));
  // 404 rather than 401 or 403: the request got as far as looking for the record.
  EXPECT_EQ(r.status, 404);
  // Without listed origins a preflight is answered as before.
  r = s.send("OPTIONS", "/api/repos",
             "Origin: http://app.test\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method not allowed\n");
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
  // A client on the server's own origin may write.
  r = s.send("POST", "/api/repos", "Origin: http://test\r\nSec-Fetch-Site: same-origin\r\n",
             kJSONBody);
  EXPECT_EQ(r.status, 201);
  // The two POSTs that got 201, the first without an Origin and the second from the server's own.
  EXPECT_EQ(s.stored(), 2u);
}

// Every row of the endpoint table with no token, an unknown one, the read and the admin token.
TEST(ServerAccess, EveryRouteByScope) {
  AccessServer s{withTokens()};
  for (const api::Endpoint& row : api::Endpoints()) {
    if (!api::Gates{}.Open(row.gate)) continue;  // not routed: a setting is off
    std::string path(row.pattern);
    // The placeholder is 4 characters long and {number} is 8. No record has the id 424242, so
    // calls that pass the check find nothing to change.
    if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, "424242");
    if (const auto at = path.find("{number}"); at != std::string::npos) path.replace(at, 8, "1");
    const std::string method = row.method == api::kAnyMethod ? "GET" : std::string(row.method);
    const bool open =
        path == "/health" || path == "/openapi.json" || path == "/ui" || path.starts_with("/ui/");
    // The row's own method decides, not the one sent: a row for any method is sent as GET but
    // counts as readable only if it is a stream.
    const bool read_scope = row.method == "GET" || row.pool == api::Pool::kStream;
    struct Who {
      std::string name;
      std::string header;
      int refused;  // 0: passes the check
    };
    // A missing and an unknown token both give 401, as the caller is not identified. The read
    // token is known, so on a row such as a DELETE it gets 403 instead.
    const Who callers[] = {
        {"none", "", open ? 0 : 401},
        {"unknown", bearer("not-a-token"), open ? 0 : 401},
        {"read", bearer(kRead), open || read_scope ? 0 : 403},
        {"admin", bearer(kAdmin), 0},
    };
    for (const Who& who : callers) {
      SCOPED_TRACE(method + " " + path + " as " + who.name);
      const Response r = s.send(method, path, who.header);
      if (who.refused == 0) {
        // Only the access check is under test here. Past it a handler may well answer 400 or 404,
        // as the ids are made up and no body is sent.
        EXPECT_NE(r.status, 401);
        EXPECT_NE(r.status, 403);
        continue;
      }
      EXPECT_EQ(r.status, who.refused);
      EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
      if (who.refused == 401) {
        EXPECT_EQ(r.body, "unauthorized\n");
        EXPECT_EQ(r.Get("www-authenticate"), "Bearer realm=\"korvane\"");
      } else {
        EXPECT_EQ(r.body, "forbidden\n");
      }
    }
  }
  // The router's own answers need a token too; a preflight-less OPTIONS keeps its answer.
  EXPECT_EQ(s.send("GET", "/nowhere").status, 401);
  // With a valid token the same path gets the router's 404, so the 401 above came from the access
  // check running first.
  EXPECT_EQ(s.send("GET", "/nowhere", bearer(kRead)).status, 404);
  EXPECT_EQ(s.send("OPTIONS", "/api/repos").status, 405);
  // The admin's POST passed the check too, but its empty body must not create a record.
  EXPECT_EQ(s.stored(), 0u);
}

TEST(ServerAccess, StreamsTakeTheTokenFromTheQuery) {
  AccessServer s{withTokens()};
  EXPECT_EQ(s.send("GET", "/events").status, 401);
  EXPECT_EQ(s.send("GET", "/events?access_token=wrong").status, 401);
  // Only streams read the query: a record read with it is still refused.
  EXPECT_EQ(s.send("GET", "/api/repos?access_token=" + std::string(kRead)).status, 401);

  // A raw connection is kept open here because the events are read from it after the header.
  RawConn conn(s.port());
  // The token is the second parameter on purpose: it must be found by name, not by its place in
  // the query.
  conn.Send(api::testutil::Request("GET", "/events?x=1&access_token=" + std::string(kRead)));
  ASSERT_TRUE(conn.ReadUntilContains("\r\n\r\n"));
  EXPECT_EQ(conn.data.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(conn.data.find("Access-Control-Allow-Origin: *"), std::string::npos);
  // The stream carries what the admin registers.
  const Response created = s.send("POST", "/api/repos", bearer(kAdmin), kJSONBody);
  ASSERT_EQ(created.status, 201);
  EXPECT_TRUE(conn.ReadUntilContains("example.com/a.git"));
}

// What a browser sends for a form on another site that posts to the API.
TEST(ServerAccess, CrossSiteFormPostRefusedAndNothingStored) {
  const std::string form =
      "Origin: http://evil.example\r\n"
      "Sec-Fetch-Site: cross-site\r\n"
      "Sec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-Dest: document\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Referer: http://evil.example/page.html\r\n";
  // A plain-text form sends name=value, so a page can split this text at the "=" and still deliver
  // valid JSON. The body would parse, which leaves the origin check to stop it.
  const std::string body = R"({"repo_url":"https://evil.example/x.git","x":"=1"})";
  for (bool tokens : {false, true}) {
    SCOPED_TRACE(tokens ? "with tokens" : "without tokens");
    // A new server for each pass, so the count below starts from 0. The listed origin is not the
    // one sending the form.
    AccessServer s{tokens ? withTokens("http://app.test") : openAccess()};
    // Even with the admin token (a browser may hold one in a cookie-less way, e.g. a proxy).
    for (const std::string& auth : {std::string(), bearer(kAdmin)}) {
      for (std::string_view method : {"POST", "DELETE", "PUT", "PATCH"}) {
        const Response r = s.send(method, "/api/repos", form + auth, body);
        // The same 403 for all four methods, with or without a token: the origin check comes
        // before the 401 for a missing token and the 405 for an unsupported method.
        EXPECT_EQ(r.status, 403) << method;
        EXPECT_EQ(r.body, "cross-origin request refused\n");
        EXPECT_FALSE(r.Has("access-control-allow-origin"));
      }
      // Without Sec-Fetch-Site (older browsers): the foreign Origin alone refuses it.
      const Response r =
          s.send("POST", "/api/repos/1/stop", "Origin: http://evil.example\r\n" + auth, "");
      EXPECT_EQ(r.status, 403);
    }
    EXPECT_EQ(s.stored(), 0u);
  }
}

TEST(ServerAccess, PreflightFromListedOriginThenRequestServed) {
  AccessServer s{withTokens("http://app.test, http://other.test")};
  // Browsers send a preflight without credentials, so it has to be answered before a token is
  // asked for.
  const Response pre = s.send("OPTIONS", "/api/repos",
                              "Origin: http://app.test\r\n"
                              "Sec-Fetch-Site: cross-site\r\n"
                              "Access-Control-Request-Method: POST\r\n"
                              "Access-Control-Request-Headers: authorization,content-type\r\n");
  EXPECT_EQ(pre.status, 204);
  // The reply names the one origin that asked, not the configured list.
  EXPECT_EQ(pre.Get("access-control-allow-origin"), "http://app.test");
  EXPECT_EQ(pre.Get("access-control-allow-methods"), "GET, POST");
  EXPECT_EQ(pre.Get("access-control-allow-headers"), "Authorization, Content-Type, Last-Event-ID");
  // The reply differs by Origin, so a shared cache must not hand one origin's copy to another.
  EXPECT_EQ(pre.Get("vary"), "Origin");
  EXPECT_TRUE(pre.Has("access-control-max-age"));

  // Still marked cross-site, as a browser would send it: being listed is what lets this origin
  // write.
  const std::string from_app = "Origin: http://app.test\r\nSec-Fetch-Site: cross-site\r\n";
  Response r = s.send("POST", "/api/repos",
                      from_app + "Content-Type: application/json\r\n" + bearer(kAdmin), kJSONBody);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Get("access-control-allow-origin"), "http://app.test");
  EXPECT_EQ(r.Get("vary"), "Origin");
  EXPECT_EQ(s.stored(), 1u);
  // A refusal is readable by the listed page too.
  r = s.send("GET", "/api/repos", from_app);
  EXPECT_EQ(r.status, 401);
  // Without this field the browser would hide the 401 from the page, which could not tell it from
  // a network failure.
  EXPECT_EQ(r.Get("access-control-allow-origin"), "http://app.test");
  // An origin not listed gets no CORS fields and no preflight.
  r = s.send("OPTIONS", "/api/repos",
             "Origin: http://evil.test\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_EQ(r.status, 405);
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
  r = s.send("GET", "/api/repos", "Origin: http://evil.test\r\n" + bearer(kRead));
  // A read from an unlisted origin is served, unlike a write. Leaving out the CORS field is what
  // makes the browser keep the body from the page.
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("access-control-allow-origin"));
}

// Tokens bound to users: each keeps to its own records; another user's are as if missing.
TEST(ServerAccess, TenantTokensAcrossTwoUsers) {
  Access access;
  EXPECT_TRUE(access.AddToken(kAdmin, {.name = "ops", .scope = Scope::kAdmin}));
  EXPECT_TRUE(
      access.AddToken("alice-tok", {.name = "alice", .scope = Scope::kUser, .user_id = "alice"}));
  EXPECT_TRUE(access.AddToken("bob-tok", {.name = "bob", .scope = Scope::kUser, .user_id = "bob"}));
  AccessServer s{std::move(access)};
  const auto body = [](std::string_view user) {
    return R"({"repo_url":"https://example.com/)" + std::string(user) + R"(.git","user_id":")" +
           std::string(user) + R"("})";
  };
  Response r = s.send("POST", "/api/repos", bearer("alice-tok"), body("alice"));
  // ASSERT, since the paths below are built from the id in this reply.
  ASSERT_EQ(r.status, 201);
  const std::string alice_id = testsupport::Field(r.body, "id");
  r = s.send("POST", "/api/repos", bearer("bob-tok"), body("bob"));
  ASSERT_EQ(r.status, 201);
  const std::string bob_id = testsupport::Field(r.body, "id");
  r = s.send("POST", "/api/repos", bearer("alice-tok"), body("bob"));
  // 403 rather than 404, because the request itself names the other user and no record's existence
  // is given away.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  EXPECT_EQ(s.stored(), 2u);

  // The reply for a record that does not exist. Another user's record must give the same text, or
  // a caller could find out which ids are in use.
  const std::string missing = "failed to get repo: sql: no rows in result set\n";
  struct Case {
    std::string method, target;
    int status;
  };
  const Case hidden[] = {
      {"GET", "/api/repos/" + bob_id, 404},
      {"DELETE", "/api/repos/" + bob_id, 404},
      {"POST", "/api/repos/" + bob_id + "/stop", 404},
      {"POST", "/api/repos/" + bob_id + "/restart", 404},
      {"GET", "/api/repos/" + bob_id + "/deployments", 404},
      {"GET", "/api/repos/" + bob_id + "/deployments/latest/log", 404},
  };
  for (const Case& c : hidden) {
    SCOPED_TRACE(c.method + " " + c.target);
    r = s.send(c.method, c.target, bearer("alice-tok"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, missing);
  }
  r = s.send("GET", "/api/repos/" + bob_id, bearer(kAdmin));
  EXPECT_EQ(testsupport::Field(r.body, "status"), "need_to_deploy");  // untouched
  EXPECT_EQ(s.send("GET", "/api/repos/" + alice_id, bearer("alice-tok")).status, 200);
  r = s.send("GET", "/api/repos/" + alice_id + "/deployments", bearer("alice-tok"));
  EXPECT_EQ(r.status, 200);
  // An owner with no deployments gets an empty array, so the 404 for bob's deployments above comes
  // from ownership, not from the list being empty.
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(s.send("POST", "/api/repos/" + alice_id + "/stop", bearer("alice-tok")).status, 200);

  r = s.send("GET", "/api/repos?user_id=bob", bearer("alice-tok"));
  // Asking for another user's list is not refused: it reads as a list with nothing in it.
  EXPECT_EQ(r.body, "null\n");
  r = s.send("GET", "/api/repos?user_id=alice", bearer("alice-tok"));
  EXPECT_NE(r.body.find("alice.git"), std::string::npos);
  EXPECT_EQ(r.body.find("bob.git"), std::string::npos);
  r = s.send("GET", "/api/repos?user_id=bob", bearer(kAdmin));
  // The admin finds bob's record with the same query, so the null above came from the token and
  // not from missing data.
  EXPECT_NE(r.body.find("bob.git"), std::string::npos);
  // The event stream is not kept to one user: a user's token may not open it.
  EXPECT_EQ(s.send("GET", "/events", bearer("bob-tok")).status, 403);
}

TEST(ServerAccess, TokensNeverLoggedNorInReplies) {
  // Guards log, as lines may come from the server's threads while the test runs.
  std::mutex mu;
  std::string log;
  logging::Capture capture([&](std::string_view line) {
    std::lock_guard lock(mu);
    log.append(line);
  });
  {
    // The inner scope stops the server and joins its thread before the log is checked, so lines
    // written during shutdown are captured too.
    AccessServer s{withTokens("http://app.test")};
    // Contains the admin token, so one search for kAdmin finds both a leaked valid token and a
    // leaked rejected one.
    const std::string guess = "guess-" + std::string(kAdmin);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"/api/repos", bearer(kAdmin)},     {"/api/repos", bearer(kRead)},
        {"/api/repos", bearer(guess)},      {"/events?access_token=" + guess, ""},
        {"/api/repos/abc", bearer(kAdmin)},
    };
    for (const auto& [target, header] : requests) {
      const Response r = s.send("GET", target, header);
      EXPECT_EQ(r.head.find(kAdmin), std::string::npos) << target;
      EXPECT_EQ(r.body.find(kAdmin), std::string::npos) << target;
      EXPECT_EQ(r.body.find(kRead), std::string::npos) << target;
    }
    const Response w = s.send("POST", "/api/repos", bearer(kRead), "{bad json");
    // 403 and not 400: the scope is checked before the broken JSON is looked at.
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body.find(kRead), std::string::npos);
  }
  std::lock_guard lock(mu);
  EXPECT_FALSE(log.empty());  // the server did log (its start line)
  EXPECT_EQ(log.find(kAdmin), std::string::npos) << log;
  EXPECT_EQ(log.find(kRead), std::string::npos) << log;
}

}  // namespace
}  // namespace korvane::auth
