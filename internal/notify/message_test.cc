#include "internal/notify/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::notify {
namespace {

db::Delivery sample() {
  return {.id = 4,
          .subscription_id = 2,
          .delivery_id = "0123456789abcdef0123456789abcdef",
          .event = "deploy_error",
          .repo_id = 7,
          .repo_url = "https://bot:t0ken@git.example.com/acme/app.git",
          .user_id = "u<1>",
          .status = "err",
          .deployment_number = 3,
          .deployment_kind = "build",
          .deployment_state = "failed",
          .deployment_error = "clone of https://bot:t0ken@git.example.com/acme/app.git failed",
          .event_time = "2027-01-03T06:00:00.5+01:00"};
}

TEST(NotifyBodyTest, JSONBodyHidesPasswordsAndNamesTheDeployment) {
  EXPECT_EQ(Body(sample(), "json", "https://deploy.example.com/"),
            R"({"id":"0123456789abcdef0123456789abcdef","event":"deploy_error",)"
            R"("repo":{"id":7,"repo_url":"https://bot:***@git.example.com/acme/app.git",)"
            R"("user_id":"u\u003c1\u003e","status":"err","image_tag":null},)"
            R"("deployment":{"number":3,"kind":"build","state":"failed",)"
            R"("error":"clone of https://bot:***@git.example.com/acme/app.git failed"},)"
            R"("timestamp":"2027-01-03T06:00:00.5+01:00",)"
            R"("dashboard_url":"https://deploy.example.com/ui/?repo=7"})");
  db::Delivery none = sample();
  none.deployment_number.reset();
  none.image_tag = "korvane/app-7:latest";
  const std::string body = Body(none, "json", "");
  EXPECT_NE(body.find(R"("image_tag":"korvane/app-7:latest"},"deployment":null,)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("dashboard_url":null})"), std::string::npos) << body;
}

TEST(NotifyBodyTest, SlackBodyIsOneLineOfText) {
  db::Delivery d = sample();
  d.deployment_error = "line one\nline two";
  EXPECT_EQ(Body(d, "slack", ""),
            R"({"text":"korvane: deploy_error of https://bot:***@git.example.com/acme/app.git )"
            R"((repo 7), status err, deployment #3 failed: line one line two"})");
}

TEST(NotifyBodyTest, SignatureIsHexHmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(NotifyEventsTest, NamesAreTheNotifiableTypesOrStar) {
  EXPECT_EQ(CheckEvents({}).value(), std::vector<std::string>{"*"});
  EXPECT_EQ(CheckEvents({"deploy_success", "deploy_error", "deploy_error"}).value(),
            (std::vector<std::string>{"deploy_error", "deploy_success"}));
  for (const char* bad : {"log", "connected", "Deploy_error", ""}) {
    model::Result<std::vector<std::string>> got = CheckEvents({"repo_created", bad});
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message, std::string("unknown event ") + bad);
    EXPECT_TRUE(got.error().Is(model::ErrorKind::kInvalidInput));
  }
}

TEST(NotifyURLTest, OnlyHttpAndHttpsAndNoPrivateHostsWhenRefused) {
  struct Case {
    std::string url;
    bool allow_private;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://hooks.example.com/in", true, std::nullopt},
      {"http://127.0.0.1:9/in", true, std::nullopt},
      {"ftp://hooks.example.com/in", true, "url must be an http or https URL"},
      {"file:///etc/passwd", true, "url must be an http or https URL"},
      {"hooks.example.com/in", true, "url must be an http or https URL"},
      {"https://user:pw@hooks.example.com/", true, "url must be an http or https URL"},
      {"http://10.0.0.7/in", false, R"(url host "10.0.0.7" is a private address)"},
      {"http://[::1]:8080/in", false, R"(url host "::1" is a loopback address)"},
      {"https://8.8.8.8/in", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckURL(c.url, c.allow_private), c.want);
  }
}

TEST(NotifyURLTest, TargetHasHostPortAndResource) {
  Target t = ParseTarget("https://[::1]:8443/a/b?x=1#frag").value();
  EXPECT_TRUE(t.tls);
  EXPECT_EQ(t.host, "::1");
  EXPECT_EQ(t.port, "8443");
  EXPECT_EQ(t.target, "/a/b?x=1");
  t = ParseTarget("HTTP://Example.com").value();
  EXPECT_FALSE(t.tls);
  EXPECT_EQ(t.port, "80");
  EXPECT_EQ(t.target, "/");
}

}  // namespace
}  // namespace korvane::notify
