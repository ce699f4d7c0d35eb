// Notifications from the built service to a real local receiver: every event kind signed, a
// dead receiver holding up no deployment and no stop, a SIGKILL between a status write and its
// delivery, refusals at start and at registration.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "tests/reliability/harness.h"
#include "tests/support/receiver.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using reliability::Service;
using testsupport::Received;
using testsupport::Receiver;
using testsupport::Response;

// Recomputes the signature outside the service, from the key and the body bytes exactly as
// received. `mac` has room for the largest digest and HMAC sets `n` to the real length, so only
// the first n bytes are encoded: 32 for SHA-256, giving 64 hex characters.
std::string hmacHex(const std::string& key, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  return base::HexEncode(std::span<const unsigned char>(mac, n));
}

// emplace leaves a key that is already there, so a caller's value wins over the defaults below:
// passing MAX_WORKERS "0" keeps 0, leaving it out gives 1. Each call builds a new map, and nothing
// carries over from an earlier start.
std::map<std::string, std::string> env(const Service& svc,
                                       std::map<std::string, std::string> more = {}) {
  more.emplace("WORK_DIR", svc.dir().string());
  more.emplace("MAX_WORKERS", "1");
  more.emplace("NOTIFY_RETRY_MS", "100");
  return more;
}

// Returns 0 when there is no reply or the status isn't 201, which is why callers assert an id
// above 0. The url goes into the JSON unescaped, so it must hold no quote or backslash.
std::int64_t registerRepo(int port, const std::string& url) {
  auto r = testsupport::Request(port, "POST", "/api/repos",
                                R"({"repo_url":")" + url + R"(","user_id":"u","type":"go"})");
  if (!r || r->status != 201) return 0;
  return std::stoll(testsupport::Field(r->body, "id"));
}

// The event of each request, in arrival order.
std::vector<std::string> eventsOf(const std::vector<Received>& got) {
  std::vector<std::string> out;
  for (const Received& r : got) out.push_back(r.headers.at("x-korvane-event"));
  return out;
}

// The steps run one after another because the event order is checked exactly. Two subscriptions
// share one receiver and are told apart by target: /all is signed with the server's key, /mine
// with the secret returned when it was created.
TEST(NotifyServiceTest, EveryEventKindArrivesSigned) {
  Receiver receiver;
  Service svc;
  const std::string repo_url = testsupport::MakeBareRepo(svc.dir() / "app.git");
  ASSERT_TRUE(svc.StartHealthy({.env = env(svc, {{"NOTIFY_URLS", receiver.URL("/all")},
                                                 {"NOTIFY_SECRET", "server-key"},
                                                 {"PUBLIC_URL", "https://deploy.example.com"}})}))
      << svc.Log();
  const std::int64_t id = registerRepo(svc.port(), repo_url);
  ASSERT_GT(id, 0);
  // The repository's own subscription, to its errors only.
  auto sub = testsupport::Request(
      svc.port(), "POST", "/api/repos/" + std::to_string(id) + "/notifications",
      R"({"url":")" + receiver.URL("/mine") + R"(","events":["deploy_success"]})");
  ASSERT_TRUE(sub && sub->status == 201) << (sub ? sub->body : "no reply");
  const std::string secret = testsupport::Field(sub->body, "secret");
  ASSERT_EQ(secret.size(), 64u);
  // Stopping before the deployment is done would change the sequence expected below, where
  // deploy_success comes ahead of both repo_updated events.
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc.Status(id) == "deployed"; }, 30s)) << svc.Log();
  for (const char* action : {"stop", "restart"}) {
    ASSERT_EQ(
        testsupport::Request(svc.port(), "POST", "/api/repos/" + std::to_string(id) + "/" + action)
            ->status,
        200);
  }
  ASSERT_EQ(testsupport::Request(svc.port(), "DELETE", "/api/repos/" + std::to_string(id))->status,
            204);
  // This path doesn't exist, so the deployment ends in err and supplies the one kind still
  // lacking, deploy_error.
  const std::int64_t broken = registerRepo(svc.port(), "file:///nowhere/to/be/found.git");
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc.Status(broken) == "err"; }, 30s));

  // Server-wide: all of them, in order per subscription; the repository's own: its success.
  ASSERT_TRUE(testsupport::WaitFor([&] { return receiver.Requests().size() >= 10; }, 20s))
      << testing::PrintToString(eventsOf(receiver.Requests()));
  std::vector<Received> all, mine;
  for (const Received& r : receiver.Requests()) (r.target == "/all" ? all : mine).push_back(r);
  std::vector<std::string> first, second;
  for (const Received& r : all) {
    // The comma after the id keeps id 1 from matching 12. A body without the first id falls into
    // `second`, so a stray event breaks one of the two exact lists.
    const bool of_first =
        r.body.find(",\"repo\":{\"id\":" + std::to_string(id) + ",") != std::string::npos;
    (of_first ? first : second).push_back(r.headers.at("x-korvane-event"));
  }
  EXPECT_EQ(first, (std::vector<std::string>{"repo_created", "deploy_started", "deploy_success",
                                             "repo_updated", "repo_updated", "repo_deleted"}));
  EXPECT_EQ(second, (std::vector<std::string>{"repo_created", "deploy_started", "deploy_error"}));
  // An ASSERT, since mine[0] is read further down. The stop, restart and delete events of the same
  // repository must not turn up here.
  ASSERT_EQ(eventsOf(mine), std::vector<std::string>{"deploy_success"});

  std::set<std::string> ids;
  for (const Received& r : all) {
    EXPECT_EQ(r.headers.at("x-korvane-signature-256"), "sha256=" + hmacHex("server-key", r.body));
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_NE(r.body.find("\"dashboard_url\":\"https://deploy.example.com/ui/?repo="),
              std::string::npos);
    ids.insert(r.headers.at("x-korvane-delivery"));
  }
  // The set drops repeats, so equal sizes mean that no two requests to /all shared a delivery id.
  EXPECT_EQ(ids.size(), all.size());
  EXPECT_EQ(mine[0].headers.at("x-korvane-signature-256"),
            "sha256=" + hmacHex(secret, mine[0].body));
  EXPECT_NE(mine[0].body.find(R"("deployment":{"number":1,"kind":"build","state":"succeeded")"),
            std::string::npos)
      << mine[0].body;

  // The deliveries list shows it delivered; the subscription's secret is never shown again.
  auto listed = testsupport::Request(svc.port(), "GET",
                                     "/api/repos/" + std::to_string(id) + "/notifications");
  ASSERT_EQ(listed->status, 200);
  // Looks for the bare word, so even a field of that name with an empty value would fail.
  EXPECT_EQ(listed->body.find("secret"), std::string::npos);
  auto deliveries = testsupport::Request(svc.port(), "GET",
                                         "/api/repos/" + std::to_string(id) + "/notifications/" +
                                             testsupport::Field(sub->body, "id") + "/deliveries");
  ASSERT_EQ(deliveries->status, 200);
  EXPECT_NE(deliveries->body.find(R"("state":"delivered","attempts":1,"status_code":200)"),
            std::string::npos)
      << deliveries->body;
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(NotifyServiceTest, ADeadReceiverHoldsUpNeitherADeploymentNorTheStop) {
  Receiver hung(nullptr, 1);
  // The checks depend on the deployment finishing within these 6 s, while the first request is
  // still open.
  hung.Answer([](const Received&) { return Response{.status = 200, .delay = 6s}; });
  Service svc;
  const std::string repo_url = testsupport::MakeBareRepo(svc.dir() / "app.git");
  ASSERT_TRUE(
      svc.StartHealthy({.env = env(svc, {{"NOTIFY_URLS", hung.URL()}, {"NOTIFY_SECRET", "k"}})}));
  const std::int64_t id = registerRepo(svc.port(), repo_url);
  // Without this wait the repository could be deployed before any delivery had begun, and the test
  // would prove nothing about a blocked one.
  ASSERT_TRUE(hung.WaitFor(1, 10s));  // repo_created is being delivered, and never answered
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc.Status(id) == "deployed"; }, 30s)) << svc.Log();
  EXPECT_EQ(hung.Requests().size(), 1u);  // still on the first
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(svc.Stop(), 0);
  // The limit is shorter than the receiver's 6 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// Exactly three deliveries are expected, so no deployment may add events of its own: both starts
// pass MAX_WORKERS 0. The subscription is made after the registration, which keeps repo_created
// out of the count.
TEST(NotifyServiceTest, KilledBetweenTheStatusWriteAndTheDeliveryDeliversOnceAfterRestart) {
  Receiver receiver;
  std::atomic<bool> up = false;
  receiver.Answer([&](const Received&) { return Response{.status = up ? 200 : 503}; });
  Service svc;
  ASSERT_TRUE(svc.StartHealthy({.env = env(svc, {{"MAX_WORKERS", "0"}})}));
  const std::int64_t id = registerRepo(svc.port(), "https://example.com/acme/app.git");
  const std::string path = "/api/repos/" + std::to_string(id);
  ASSERT_EQ(testsupport::Request(svc.port(), "POST", path + "/notifications",
                                 R"({"url":")" + receiver.URL() + R"("})")
                ->status,
            201);
  // Stopping an already stopped repository still returns 200 and still counts as a write, so three
  // calls give three deliveries.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(testsupport::Request(svc.port(), "POST", path + "/stop")->status, 200);
  }
  svc.Kill();  // right after the writes were acknowledged
  // Divides the requests of the killed process from those of the restarted one, and is taken
  // before the receiver starts to accept.
  const auto up_at = std::chrono::steady_clock::now();
  up = true;
  ASSERT_TRUE(svc.StartHealthy({.env = env(svc, {{"MAX_WORKERS", "0"}})}));
  auto deliveries = [&] {
    auto d = testsupport::Request(svc.port(), "GET", path + "/notifications/1/deliveries");
    return d ? d->body : std::string();
  };
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::string body = deliveries();
        // Both conditions are needed: when there is no reply the body is empty, which has no
        // "pending" in it either.
        return body.find("pending") == std::string::npos &&
               body.find("delivered") != std::string::npos;
      },
      20s))
      << svc.Log();
  // Each of the three writes delivered once, by its id, after the restart (what arrived
  // before the kill was refused); none lost, none made up.
  std::map<std::string, int> answered;
  std::set<std::string> seen;
  for (const Received& r : receiver.Requests()) {
    seen.insert(r.headers.at("x-korvane-delivery"));
    if (r.at > up_at) ++answered[r.headers.at("x-korvane-delivery")];
  }
  // `seen` also holds the refused attempts, so a retry has to reuse its delivery id; a new id per
  // attempt would push this above 3.
  EXPECT_EQ(seen.size(), 3u);
  ASSERT_EQ(answered.size(), 3u);
  for (const auto& [delivery, n] : answered) EXPECT_EQ(n, 1) << delivery;
  const std::string body = deliveries();
  std::size_t rows = 0;
  // The quotes are part of the search, so only the whole string counts. ++at steps off the match
  // just found: after a hit at 40 the search resumes at 41.
  for (std::size_t at = 0; (at = body.find("\"delivered\"", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 3u) << body;
}

TEST(NotifyServiceTest, RefusedAtStartAndAtRegistration) {
  Service svc;
  // Start rather than StartHealthy, because this process is expected to refuse and exit by itself
  // with status 1.
  svc.Start({.env = env(svc, {{"NOTIFY_URLS", "https://hooks.example.com/in"}})});
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return svc.Log().find(
               "NOTIFY_URLS is set but NOTIFY_SECRET is not: the server-wide "
               "notifications need a key to sign with") != std::string::npos;
  }));
  EXPECT_EQ(svc.Stop(10s), 1);

  ASSERT_TRUE(svc.StartHealthy({.env = env(svc, {{"ALLOW_PRIVATE_HOSTS", "false"}})}));
  const std::int64_t id = registerRepo(svc.port(), "https://8.8.8.8/acme/app.git");
  ASSERT_GT(id, 0);
  auto refused = testsupport::Request(svc.port(), "POST",
                                      "/api/repos/" + std::to_string(id) + "/notifications",
                                      R"({"url":"http://10.1.2.3:8080/in"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "url host \"10.1.2.3\" is a private address\n");
  // The host is a public address this time, which leaves the event name as the reason for the
  // refusal. "log" is an event of the log stream, not one that can be subscribed to.
  auto unknown = testsupport::Request(svc.port(), "POST",
                                      "/api/repos/" + std::to_string(id) + "/notifications",
                                      R"({"url":"https://8.8.8.8/in","events":["log"]})");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, "unknown event log\n");
}

}  // namespace
}  // namespace korvane
