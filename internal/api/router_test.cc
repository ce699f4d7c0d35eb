#include "internal/api/router.h"

#include <string>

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

}  // namespace
}  // namespace korvane::api
