#include "internal/api/ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/api_test_util.h"
#include "tests/support/testsupport.h"

namespace korvane::api {
namespace {

using namespace testutil;

Response get(std::uint16_t port, std::string_view method, std::string_view target,
             std::string_view extra = {}) {
  RawConn conn(port);
  conn.Send(Request(method, target, {}, extra));
  return ReadResponse(conn, method == "HEAD");
}

// Each file of web/ is served byte for byte under /ui/ with its type and the page's headers;
// "/ui/" is index.html; HEAD has the same header and no body.
TEST(UITest, ServesTheRepositoryFilesWithTheirHeaders) {
  TestServer s;
  struct Case {
    std::string target;
    std::string file;
    std::string type;
  };
  const Case cases[] = {
      {"/ui/", "index.html", "text/html; charset=utf-8"},
      {"/ui/index.html", "index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/ui/app.css", "app.css", "text/css; charset=utf-8"},
      {"/ui/favicon.svg", "favicon.svg", "image/svg+xml"},
      {"/ui/?user_id=a", "index.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string want = testsupport::ReadFile(testsupport::SourceDir() / "web" / c.file);
    ASSERT_FALSE(want.empty());
    const Response got = get(s.port(), "GET", c.target);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, want);
    EXPECT_EQ(got.Get("content-type"), c.type);
    EXPECT_EQ(got.Get("cache-control"), "no-cache");
    EXPECT_EQ(got.Get("x-content-type-options"), "nosniff");
    const std::string csp = got.Get("content-security-policy");
    EXPECT_TRUE(csp.starts_with("default-src 'self'")) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    EXPECT_EQ(got.Get("etag").front(), '"');
    const Response head = get(s.port(), "HEAD", c.target);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Get("etag"), got.Get("etag"));
    EXPECT_EQ(head.Get("content-length"), std::to_string(want.size()));
    EXPECT_TRUE(head.body.empty());
  }
  // Every embedded file is one of web/ (nothing else, nothing stale).
  for (const auto& entry : std::filesystem::directory_iterator(testsupport::SourceDir() / "web")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(get(s.port(), "GET", "/ui/" + name).status, 200) << name;
  }
}

// The ETag of a file validates it: If-None-Match with it (alone, in a list, weak, or "*")
// gets 304 without a body; another tag gets the file; different files have different tags.
TEST(UITest, ConditionalRequests) {
  TestServer s;
  const Response first = get(s.port(), "GET", "/ui/app.js");
  const std::string etag = first.Get("etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_NE(get(s.port(), "GET", "/ui/app.css").Get("etag"), etag);
  const std::string fresh[] = {etag, "\"x\", " + etag, "W/" + etag, "*"};
  for (const std::string& tag : fresh) {
    SCOPED_TRACE(tag);
    const Response r = get(s.port(), "GET", "/ui/app.js", "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(r.status, 304);
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.Has("content-length"));
    EXPECT_EQ(r.Get("etag"), etag);
    EXPECT_EQ(r.Get("cache-control"), "no-cache");
  }
  const Response stale = get(s.port(), "GET", "/ui/app.js", "If-None-Match: \"other\"\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, first.body);
  // A tag of another file does not validate this one.
  const Response other = get(s.port(), "GET", "/ui/app.css", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(other.status, 200);
}

// What is not a file of the dashboard: 404 or the router's own answers; "/ui" redirects,
// keeping the query; other methods get 405; paths that climb out are cleaned first.
TEST(UITest, MissesRedirectsAndMethods) {
  TestServer s;
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location{};
    std::string body{};
  };
  const Case cases[] = {
      {"GET", "/ui", 301, "/ui/"},
      {"HEAD", "/ui", 301, "/ui/"},
      {"GET", "/ui?user_id=a%20b", 301, "/ui/?user_id=a%20b"},
      {"GET", "/ui/missing.js", 404, "", "404 page not found\n"},
      {"GET", "/ui/app.js/", 404, "", "404 page not found\n"},
      {"GET", "/ui/web/app.js", 404, "", "404 page not found\n"},
      {"GET", "/ui/%7Bfile%7D", 404, "", "404 page not found\n"},
      {"GET", "/ui/../api/repos", 301, "/api/repos"},
      {"GET", "/ui//app.js", 301, "/ui/app.js"},
      {"POST", "/ui/", 405, "", "Method not allowed\n"},
      {"DELETE", "/ui/app.js", 405, "", "Method not allowed\n"},
      {"PUT", "/ui", 405, "", "Method not allowed\n"},
      {"GET", "/", 404, "", "404 page not found\n"},
      {"GET", "/uix", 404, "", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = get(s.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Get("location"), c.location);
    if (c.method != "HEAD") {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The page's files stay small: every embedded file together under 100 KiB.
TEST(UITest, AssetsAreSmall) {
  EXPECT_GT(UIAssetsSize(), 0u);
  EXPECT_LT(UIAssetsSize(), 100u * 1024u);
}

TEST(UITest, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("a/b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("x.js.map"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("README"), "application/octet-stream");
}

}  // namespace
}  // namespace korvane::api
