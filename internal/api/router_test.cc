#include "internal/api/router.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <set>
#include <string>
#include <utility>

#include "internal/api/lifecycle_routes.h"

namespace korvane::api {
namespace {

// The routing function takes any bytes as method and target without failing.
TEST(RouteRequestTest, OddInputsGetAnAnswer) {
  // Includes an empty target, cut-off percent escapes, a byte that is not valid UTF-8 and absolute
  // URLs with no host. "%00" is passed as three characters, not as a zero byte.
  const std::string targets[] = {
      "", "?", "/%", "/%2", "//..//../", "/\xff", "/api/repos/%00", "http://", "http:///x", "::"};
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    Route r = RouteRequest("GET", t, 11);
    // Which answer comes back is left open here. A null endpoint must come with a status that was
    // set, so a caller always has something to send.
    if (r.endpoint == nullptr) {
      EXPECT_NE(r.reply.status, 0u);
    }
  }
  Route r = RouteRequest("POST", "/api/repos/7/restart", 11);
  // Fatal on failure, since the next line dereferences the pointer.
  ASSERT_NE(r.endpoint, nullptr);
  EXPECT_EQ(r.endpoint->pattern, "/api/repos/{id}/restart");
  EXPECT_EQ(r.id, 7);
  // The query comes back without its "?" and is not split into parameters.
  EXPECT_EQ(RouteRequest("GET", "/api/repos?user_id=a", 11).query, "user_id=a");
}

// Each path and method reaches its endpoint, or gets the router's own answer, in the order
// the rules are checked: record ID before method, method before action.
TEST(RouteRequestTest, EndpointsAndRouterAnswers) {
  struct Case {
    std::string method;
    std::string target;
    std::string pattern{};  // the endpoint reached, or empty for the router's answer
    unsigned status = 0;
    std::string body{};
    std::int64_t id = 0;
    std::int64_t number = 0;
    bool latest = false;
  };
  const Case cases[] = {
      {"GET", "/api/repos", "/api/repos"},
      {"POST", "/api/repos", "/api/repos"},
      {"PUT", "/api/repos", "", 405, "Method not allowed\n"},
      {"get", "/api/repos", "", 405, "Method not allowed\n"},  // methods are case-sensitive
      {"GET", "/api/repos/7", "/api/repos/{id}", 0, "", 7},
      {"DELETE", "/api/repos/-3", "/api/repos/{id}", 0, "", -3},
      {"POST", "/api/repos/7", "", 405, "Method not allowed\n"},
      {"GET", "/api/repos/", "", 400, "Invalid repo ID\n"},
      {"PUT", "/api/repos/x", "", 400, "Invalid repo ID\n"},  // before the method check
      {"GET", "/api/repos/9223372036854775808", "", 400, "Invalid repo ID\n"},
      {"POST", "/api/repos/x/stop", "", 400, "Invalid repo ID\n"},
      {"POST", "/api/repos/7/stop", "/api/repos/{id}/stop", 0, "", 7},
      {"POST", "/api/repos/+7/restart", "/api/repos/{id}/restart", 0, "", 7},
      {"POST", "/api/repos/7/stop/more", "/api/repos/{id}/stop", 0, "", 7},  // tail ignored
      {"GET", "/api/repos/7/stop", "", 405, "Method not allowed\n"},
      {"GET", "/api/repos/7/jump", "", 405, "Method not allowed\n"},  // before the action
      {"POST", "/api/repos/7/jump", "", 400, "Invalid action\n"},
      {"POST", "/api/repos/7/", "", 400, "Invalid action\n"},
      // Sub-resources: the whole path, for their own method only; actions keep their rules.
      {"GET", "/api/repos/7/deployments", "/api/repos/{id}/deployments", 0, "", 7},
      {"GET", "/api/repos/7/deployments/x", "", 405, "Method not allowed\n"},
      {"POST", "/api/repos/7/deployments", "", 400, "Invalid action\n"},
      {"DELETE", "/api/repos/7/deployments", "", 405, "Method not allowed\n"},
      {"GET", "/api/repos/7/deployments/3/log", "/api/repos/{id}/deployments/{number}/log", 0, "",
       7, 3},
      {"GET", "/api/repos/7/deployments/-1/log", "/api/repos/{id}/deployments/{number}/log", 0, "",
       7, -1},
      {"GET", "/api/repos/7/deployments/latest/log", "/api/repos/{id}/deployments/{number}/log", 0,
       "", 7, 0, true},
      {"GET", "/api/repos/7/deployments/x/log", "", 400, "Invalid deployment number\n"},
      {"GET", "/api/repos/7/deployments/99999999999999999999/log", "", 400,
       "Invalid deployment number\n"},
      {"GET", "/api/repos/x/deployments/x/log", "", 400, "Invalid repo ID\n"},
      {"GET", "/api/repos/7/deployments/3/log/more", "", 405, "Method not allowed\n"},
      {"GET", "/api/repos/7/deployments/3", "", 405, "Method not allowed\n"},
      {"POST", "/api/repos/7/deployments/3/log", "", 400, "Invalid action\n"},
      {"PUT", "/api/repos/7/deployments/x/log", "", 405, "Method not allowed\n"},
      {"POST", "/api/repos/7/stop/deployments/3/log", "/api/repos/{id}/stop", 0, "", 7},
      {"GET", "/api/repos/7/logs/stream", "/api/repos/{id}/logs/stream", 0, "", 7},
      {"GET", "/api/repos/7/logs", "", 405, "Method not allowed\n"},
      {"POST", "/api/repos/7/logs/stream", "", 400, "Invalid action\n"},
      {"GET", "/api/events", "/api/events"},
      {"POST", "/api/events", "", 405, "Method not allowed\n"},
      {"DELETE", "/events", "/events"},
      {"HEAD", "/events", "/events"},
      {"PATCH", "/health", "/health"},
      {"GET", "/events/", "", 404, "404 page not found\n"},
      {"GET", "/api/repo", "", 404, "404 page not found\n"},
      {"GET", "/api/reposx", "", 404, "404 page not found\n"},
      {"CONNECT", "example.com:443", "", 404, "404 page not found\n"},
      {"GET", "/api//repos", "", 301, ""},
      {"OPTIONS", "*", "", 200, ""},
      {"GET", "/ui", "/ui"},
      {"HEAD", "/ui/", "/ui/"},
      {"GET", "/ui/app.js", "/ui/{file}"},
      {"GET", "/ui/a/b.css", "/ui/{file}"},  // the rest of the path, pieces and all
      {"HEAD", "/ui/x", "/ui/{file}"},
      {"POST", "/ui/x", "", 405, "Method not allowed\n"},
      {"POST", "/ui/", "", 405, "Method not allowed\n"},
      {"GET", "/uix", "", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
      // HEAD reaches the GET rows added beside the record routes, not those two nor a stream.
      {"HEAD", "/metrics", "/metrics"},
      {"HEAD", "/openapi.json", "/openapi.json"},
      {"HEAD", "/api/repos/7/deployments", "/api/repos/{id}/deployments", 0, "", 7},
      {"HEAD", "/api/repos/7/deployments/latest/log", "/api/repos/{id}/deployments/{number}/log", 0,
       "", 7, 0, true},
      {"HEAD", "/api/repos/7/deployments/x/log", "", 400, "Invalid deployment number\n"},
      {"HEAD", "/api/repos", "", 405, "Method not allowed\n"},
      {"HEAD", "/api/repos/7", "", 405, "Method not allowed\n"},
      {"HEAD", "/api/repos/7/stop", "", 405, "Method not allowed\n"},
      {"HEAD", "/api/events", "", 405, "Method not allowed\n"},
      {"HEAD", "/api/repos/7/logs/stream", "", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Route r = RouteRequest(c.method, c.target, 11);
    if (!c.pattern.empty()) {
      ASSERT_NE(r.endpoint, nullptr);
      if (c.pattern.ends_with("{file}")) {
        EXPECT_EQ("/ui/" + r.file, c.target);
      } else {
        EXPECT_EQ(r.file, "");
      }
      EXPECT_EQ(r.endpoint->pattern, c.pattern);
      EXPECT_TRUE(r.endpoint->method == kAnyMethod || r.endpoint->method == c.method ||
                  (c.method == "HEAD" && r.endpoint->method == "GET"));
      EXPECT_EQ(r.id, c.id);
      EXPECT_EQ(r.number, c.number);
      EXPECT_EQ(r.latest, c.latest);
      continue;
    }
    ASSERT_EQ(r.endpoint, nullptr) << r.endpoint->pattern;
    EXPECT_EQ(r.reply.status, c.status);
    EXPECT_EQ(r.reply.body, c.body);
  }
}

// Every row is one the router can reach: a rooted pattern, "{id}" as a whole piece followed
// by one action piece or by literal pieces with at most one "{number}" piece, a handler unless it
// streams, and no (method, pattern) twice.
TEST(EndpointsTest, RowsAreWellFormed) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Endpoint& e : Endpoints()) {
    SCOPED_TRACE(testing::Message() << e.method << " " << e.pattern);
    EXPECT_FALSE(e.method.empty());
    EXPECT_TRUE(e.pattern.starts_with('/'));
    EXPECT_EQ(e.handler == nullptr, e.pool == Pool::kStream);
    EXPECT_TRUE(seen.emplace(e.method, e.pattern).second);
    const std::size_t at = e.pattern.find("{id}");
    if (at == std::string_view::npos) {
      // A "{file}" piece only as the last piece.
      std::string_view literal = e.pattern;
      if (literal.ends_with("/{file}")) literal.remove_suffix(6);
      EXPECT_EQ(literal.find_first_of("{}"), std::string_view::npos);
      continue;
    }
    EXPECT_EQ(e.pattern[at - 1], '/');
    const std::string_view rest = e.pattern.substr(at + 4);
    if (!rest.empty()) {
      EXPECT_EQ(rest[0], '/');
      EXPECT_GT(rest.size(), 1u);
      int numbers = 0;
      int names = 0;
      std::string_view pieces = rest.substr(1);
      while (true) {
        const std::string_view p = pieces.substr(0, pieces.find('/'));
        EXPECT_FALSE(p.empty());
        if (p == "{number}") {
          ++numbers;
        } else if (p == "{name}") {
          ++names;
        } else {
          EXPECT_EQ(p.find_first_of("{}"), std::string_view::npos) << p;
        }
        if (p.size() == pieces.size()) break;
        pieces.remove_prefix(p.size() + 1);
      }
      EXPECT_LE(numbers, 1);
      EXPECT_LE(names, 1);
    }
  }
}

// The bytes the general HTTP serializer writes for `reply`, as the server once sent them.
std::string serializerBytes(const Reply& reply, unsigned version, bool keep_alive, bool head) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  // The order of these steps matters because the comparison is byte for byte: the reply's own
  // headers first, then Content-Length, then Connection.
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  // HTTP gives these statuses no body, so they get no Content-Length. An empty 200 still gets
  // "Content-Length: 0".
  const bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!no_body) res.content_length(reply.body.size());
  res.body() = reply.body;
  // A Connection header already in the reply wins. Otherwise Beast adds one only where the wish
  // differs from the version's default: "close" for HTTP/1.1, "keep-alive" for HTTP/1.0.
  if (!reply.Header("Connection")) res.keep_alive(keep_alive && !reply.close);
  http::response_serializer<http::string_body> sr(res);
  // Splitting makes the serializer hand out the header separately from the body, so the loop can
  // stop once the header is done. Content-Length still gives the full body size.
  if (head) sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!ec && !(head ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // The serializer moves on only when told how much was taken. Without this the loop would
      // receive the same bytes again.
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

// The preformatted replies are byte for byte what the general serializer writes, and say
// whether the connection stays open the way the message's own headers do.
TEST(AppendReplyTest, SameBytesAsTheSerializer) {
  Reply star{.status = 400};
  star.headers.emplace_back("Connection", "close");
  star.close = true;
  Reply redirect{.status = 301};
  redirect.headers.emplace_back("Location", "/api/repos/8?x=1");
  Reply refused = PlainError("413 Request Entity Too Large", 413);
  // Only the flag is set, so the Connection header must be derived from it. `star` covers the
  // other case, where the header is already there.
  refused.close = true;
  const Reply replies[] = {
      JSONReply("{\"status\":\"ok\"}"),
      PlainError("404 page not found", 404),
      JSONReply("[1,2]", 201),
      Reply{.status = 204},
      Reply{.status = 200},
      redirect,
      star,
      refused,
      PlainError(std::string(70000, 'x'), 500),
  };
  for (const Reply& reply : replies) {
    for (const unsigned version : {10u, 11u}) {
      for (const bool keep_alive : {false, true}) {
        for (const bool head : {false, true}) {
          SCOPED_TRACE(testing::Message() << reply.status << " HTTP " << version << " keep "
                                          << keep_alive << " head " << head);
          // Existing text in the buffer shows that the reply is appended and does not replace what
          // was there.
          std::string out = "prefix";
          const bool keep = AppendReply(out, reply, version, keep_alive, head);
          EXPECT_EQ(out, "prefix" + serializerBytes(reply, version, keep_alive, head));
          const bool has_close = out.find("Connection: close\r\n") != std::string::npos;
          const bool has_keep = out.find("Connection: keep-alive\r\n") != std::string::npos;
          // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay
          // open. For `star` under HTTP/1.0 with `keep_alive` true, the header says "close", so
          // the result must be false.
          EXPECT_EQ(keep, version >= 11 ? !has_close : has_keep);
        }
      }
    }
  }
}

// The status of a failure no fixed text decides comes from its kind alone.
TEST(StatusForTest, KindDecidesTheCode) {
  const std::pair<model::ErrorKind, unsigned> cases[] = {
      {model::ErrorKind::kInternal, 500},     {model::ErrorKind::kNotFound, 404},
      {model::ErrorKind::kInvalidInput, 400}, {model::ErrorKind::kConflict, 409},
      {model::ErrorKind::kUnavailable, 500},  {model::ErrorKind::kTimedOut, 500},
      {model::ErrorKind::kCancelled, 500},
  };
  for (const auto& [kind, status] : cases) {
    SCOPED_TRACE(model::KindName(kind));
    const model::Error error{.message = "failed to get hook secret: disk I/O error", .kind = kind};
    EXPECT_EQ(StatusFor(error), status);
    const Reply reply = ErrorReply(error);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, "failed to get hook secret: disk I/O error\n");
    EXPECT_EQ(reply.body, PlainError(error.message, status).body);
    EXPECT_EQ(reply.headers, PlainError(error.message, status).headers);
  }
}

// A handler reads any field by name: letter case ignored, the first of repeated ones, and an
// empty field told from a missing one.
TEST(CallTest, HeaderByName) {
  const HeaderField fields[] = {
      {"Host", "test"},
      {"x-hub-signature-256", "sha256=ab"},
      {"X-Gitea-Delivery", ""},
      {"X-GitHub-Delivery", "first"},
      {"X-GITHUB-DELIVERY", "second"},
  };
  const Call call{.headers = fields};
  EXPECT_EQ(call.Header("X-Hub-Signature-256"), "sha256=ab");
  EXPECT_EQ(call.Header("x-github-delivery"), "first");
  EXPECT_EQ(call.Header("X-Gitea-Delivery"), "");
  EXPECT_EQ(call.Header("X-Gogs-Delivery"), std::nullopt);
  EXPECT_EQ(call.Header("Hos"), std::nullopt);
  EXPECT_EQ(Call{}.Header("Host"), std::nullopt);
}

// A gated row is routed only under the gates given, whatever is installed.
TEST(RouteRequestTest, GatesChooseTheRowsServed) {
  const Route off = RouteRequest("POST", "/api/repos/1/redeploy", 11, Gates{});
  EXPECT_EQ(off.endpoint, nullptr);
  EXPECT_EQ(off.reply.status, 400u);
  EXPECT_EQ(off.reply.body, "Invalid action\n");
  const Route on = RouteRequest("POST", "/api/repos/1/redeploy", 11, Gates{.deploy_actions = true});
  ASSERT_NE(on.endpoint, nullptr);
  EXPECT_EQ(on.endpoint->pattern, kRedeployPattern);
  // Rows behind no gate are routed either way.
  for (const Gates gates : {Gates{}, Gates{.deploy_actions = true}}) {
    EXPECT_NE(RouteRequest("POST", "/api/repos/1/stop", 11, gates).endpoint, nullptr);
  }
}

// What the transport reads of a row holds together: a stream row names its stream, the probe
// (one row) is a literal path answered inline, and the access rules follow the rows.
TEST(EndpointsTest, RowPropertiesAgree) {
  int probes = 0;
  ASSERT_EQ(AccessRules().size(), Endpoints().size());
  for (const Endpoint& e : Endpoints()) {
    SCOPED_TRACE(testing::Message() << e.method << " " << e.pattern);
    EXPECT_EQ(e.pool == Pool::kStream, e.stream != Stream::kNone);
    const auth::Rule& rule = AccessRule(e);
    EXPECT_EQ(&rule, &AccessRules()[static_cast<std::size_t>(&e - Endpoints().data())]);
    EXPECT_EQ(rule.method, e.method);
    EXPECT_EQ(rule.pattern, e.pattern);
    EXPECT_EQ(rule.guard, e.access);
    EXPECT_EQ(rule.tenant_scoped, e.tenant_scoped);
    EXPECT_EQ(rule.stream, e.pool == Pool::kStream);
    if (!e.probe) continue;
    ++probes;
    EXPECT_EQ(&e, ProbeRow());
    EXPECT_EQ(e.pool, Pool::kInline);
    EXPECT_EQ(e.method, kAnyMethod);
    EXPECT_EQ(e.pattern.find('{'), std::string_view::npos);
  }
  EXPECT_LE(probes, 1);
}

}  // namespace
}  // namespace korvane::api
