#include "internal/api/openapi.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "tests/support/api_test_util.h"
#include "tests/support/testsupport.h"

namespace korvane::api {
namespace {

namespace json = boost::json;
using namespace testutil;

// The served document is the repository's file byte for byte, as JSON; only GET serves it.
TEST(OpenAPITest, ServesTheRepositoryFile) {
  const std::string file = testsupport::ReadFile(testsupport::SourceDir() / "api/openapi.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(OpenAPIDocument(), file);

  TestServer s;
  const Response got = Do(s.port(), "GET", "/openapi.json");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Get("content-type"), "application/json");
  EXPECT_EQ(got.body, file);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const Response other = Do(s.port(), method, "/openapi.json");
    EXPECT_EQ(other.status, 405);
    EXPECT_EQ(other.body, "Method not allowed\n");
  }
  EXPECT_EQ(Do(s.port(), "GET", "/openapi.json/").status, 404);
}

// Every row of the endpoint table is described: its pattern is a path of the document (the
// dashboard's files under x-dashboard) and its method an operation there ("*" rows at least
// GET). A row added without its description fails here.
TEST(OpenAPITest, DescribesEveryEndpointRow) {
  json::error_code ec;
  const json::value doc = json::parse(OpenAPIDocument(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  const json::object& paths = doc.at("paths").as_object();
  const json::object& dashboard = doc.at("x-dashboard").as_object();
  for (const Endpoint& e : Endpoints()) {
    SCOPED_TRACE(testing::Message() << e.method << " " << e.pattern);
    const json::value* item = e.pattern.starts_with("/ui") ? dashboard.if_contains(e.pattern)
                                                           : paths.if_contains(e.pattern);
    ASSERT_NE(item, nullptr);
    std::string method = e.method == kAnyMethod ? "get" : std::string(e.method);
    for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const json::value* operation = item->as_object().if_contains(method);
    ASSERT_NE(operation, nullptr);
    EXPECT_TRUE(operation->as_object().contains("responses"));
  }
}

}  // namespace
}  // namespace korvane::api
