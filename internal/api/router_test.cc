#include "internal/api/router.h"

#include <string>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace korvane::api {
namespace {

// The routing function takes any bytes as method and target without failing.
TEST(RouteRequestTest, OddInputsGetAnAnswer) {
  const std::string targets[] = {"",      "?",        "/%",        "/%2",  "//..//../",
                                 "/\xff", "/api/repos/%00", "http://", "http:///x", "::"};
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    Route r = RouteRequest("GET", t, 11);
    if (r.handler == Handler::kNone) {
      EXPECT_NE(r.reply.status, 0u);
    }
  }
  Route r = RouteRequest("POST", "/api/repos/7/restart", 11);
  EXPECT_EQ(r.handler, Handler::kRestartRepo);
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(RouteRequest("GET", "/api/repos?user_id=a", 11).query, "user_id=a");
}

// The bytes the general HTTP serializer writes for `reply`, as the server once sent them.
std::string serializerBytes(const Reply& reply, unsigned version, bool keep_alive, bool head) {
  namespace http = boost::beast::http;
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  const bool no_body = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!no_body) res.content_length(reply.body.size());
  res.body() = reply.body;
  if (!reply.Header("Connection")) res.keep_alive(keep_alive && !reply.close);
  http::response_serializer<http::string_body> sr(res);
  if (head) sr.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!ec && !(head ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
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
  refused.close = true;
  const Reply replies[] = {
      JSONReply("{\"status\":\"ok\"}"), PlainError("404 page not found", 404),
      JSONReply("[1,2]", 201), Reply{.status = 204}, Reply{.status = 200}, redirect, star,
      refused, PlainError(std::string(70000, 'x'), 500),
  };
  for (const Reply& reply : replies) {
    for (const unsigned version : {10u, 11u}) {
      for (const bool keep_alive : {false, true}) {
        for (const bool head : {false, true}) {
          SCOPED_TRACE(testing::Message() << reply.status << " HTTP " << version << " keep "
                                          << keep_alive << " head " << head);
          std::string out = "prefix";
          const bool keep = AppendReply(out, reply, version, keep_alive, head);
          EXPECT_EQ(out, "prefix" + serializerBytes(reply, version, keep_alive, head));
          const bool has_close = out.find("Connection: close\r\n") != std::string::npos;
          const bool has_keep = out.find("Connection: keep-alive\r\n") != std::string::npos;
          EXPECT_EQ(keep, version >= 11 ? !has_close : has_keep);
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane::api
