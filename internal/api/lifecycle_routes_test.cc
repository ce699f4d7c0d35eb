// Redeploy, the push webhook and rollback: routing with the setting off and on, and the
// handlers over real sockets with a real SQLite file.
#include "internal/api/lifecycle_routes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/http.h"
#include "internal/auth/auth.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;

// The reply RouteRequest plus the handler give, without a socket, with the lifecycle rows
// served or not.
Reply routed(std::string_view method, std::string_view target, const Services* services,
             bool lifecycle_on) {
  // Routing is tried first, and a reply the router makes itself is returned as it is. Otherwise
  // the handler runs with a call that has no user, headers or body.
  Route route = RouteRequest(method, target, 11, Gates{.deploy_actions = lifecycle_on});
  if (route.endpoint == nullptr) return route.reply;
  // No case expects 599, so a target that reaches a row where the router should have answered
  // fails its test. Null services are enough to test routing alone.
  if (route.endpoint->handler == nullptr || services == nullptr) {
    return PlainError("reached a row", 599);
  }
  const Call call{.id = route.id, .number = route.number, .latest = route.latest};
  return route.endpoint->handler(*services, call);
}

// The X-Hub-Signature-256 line of `body` signed with `secret`.
std::string signedBy(std::string_view secret, std::string_view body) {
  // Calls OpenSSL directly instead of the code under test, so a mistake in SignatureMatches is not
  // repeated here.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line = "X-Hub-Signature-256: sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xf7 gives 15 and then 7, written "f7".
    line += kHex[mac[i] >> 4];
    line += kHex[mac[i] & 15];
  }
  // The line ends with CRLF, so a test can append further header lines to it.
  return line + "\r\n";
}

// A request and its exact answer; the body includes the newline that ends a plain error.
struct RouteCase {
  std::string_view method;
  std::string_view target;
  unsigned status;
  std::string_view body;
};

// What these paths answer without the setting: the router's own answers, untouched by the
// rows behind it.
constexpr RouteCase kOffAnswers[] = {
    {"POST", "/api/repos/1/redeploy", 400, "Invalid action\n"},
    {"POST", "/api/repos/1/redeploy/extra", 400, "Invalid action\n"},
    {"GET", "/api/repos/1/redeploy", 405, "Method not allowed\n"},
    {"POST", "/api/repos/x/redeploy", 400, "Invalid repo ID\n"},
    {"POST", "/api/repos/1/hooks/push", 400, "Invalid action\n"},
    {"POST", "/api/repos/1/hooks", 400, "Invalid action\n"},
    {"POST", "/api/repos/1/hooks/push/more", 400, "Invalid action\n"},
    {"GET", "/api/repos/1/hooks/push", 405, "Method not allowed\n"},
    {"POST", "/api/repos/1/deployments/1/rollback", 400, "Invalid action\n"},
    {"POST", "/api/repos/1/deployments/latest/rollback", 400, "Invalid action\n"},
    {"POST", "/api/repos/1/deployments/abc/rollback", 400, "Invalid action\n"},
    {"POST", "/api/repos/1/deployments/99999999999999999999/rollback", 400, "Invalid action\n"},
    {"POST", "/api/repos/1/deployments/1/rollback/x", 400, "Invalid action\n"},
    {"DELETE", "/api/repos/1/deployments/1/rollback", 405, "Method not allowed\n"},
    {"GET", "/api/repos/1/hooks", 405, "Method not allowed\n"},
    {"POST", "/api/repos/1/hooks/rotate", 400, "Invalid action\n"},
    {"GET", "/api/repos/1/hooks/rotate", 405, "Method not allowed\n"},
};

// Gives each test a migrated SQLite file in a directory of its own. There are two ways in:
// handlers called directly with `services_`, or requests over a socket to the server that start()
// makes. That server builds its own Services on the same database and bus, so the effects of both
// can be read through `database_` and `bus_`.
class LifecycleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema has to be in place before the store opens the file.
    testsupport::ApplyMigrations(dir_ + "/korvane.db");
    database_ = db::Open(dir_ + "/korvane.db");
    bus_ = events::NewBus();
    services_ = std::make_unique<Services>(*database_, *bus_);
  }
  // The settings of routing and the handlers (services_ and the server start() makes).
  void setActions(config::DeployActions actions) { services_->actions = std::move(actions); }
  void start(auth::Access access = auth::Access()) {
    server_ = NewHTTPServer(*database_, *bus_);
    server_->SetAccess(std::move(access));
    // Passes a copy of the settings, so setActions must come before start(); a later call does not
    // reach a running server.
    server_->Configure(services_->actions, {});
    // Start blocks until Shutdown and so needs its own thread. Port 0 lets the system choose a
    // free port, so tests running side by side do not collide.
    thread_ = std::thread([this] { (void)server_->Start("127.0.0.1:0"); });
    // Port() stays 0 until the listener is open. Without this wait the first request could be sent
    // before there is a port to send it to.
    ASSERT_TRUE(WaitFor([this] { return server_->Port() != 0; }));
  }
  void TearDown() override {
    // Tests that never call start() have no server and no thread to join.
    if (server_) {
      (void)server_->Shutdown();
      // Shutdown makes Start return, which ends the thread. It must be joined here, since
      // destroying a joinable std::thread terminates the process.
      thread_.join();
    }
  }

  // Puts a record straight into the store, without the API and its checks. The default owner "u"
  // matters to the tests that call with a bound user.
  std::int64_t repo(std::string status = "deployed", std::string user = "u") {
    model::Repo r{.repo_url = "https://h/a.git",
                  .status = std::move(status),
                  .user_id = std::move(user),
                  .type = "go"};
    EXPECT_TRUE(database_->Repos().Create(r));
    return r.id;
  }
  // A closed deployment row with `state` and `image`.
  std::int64_t deployment(std::int64_t repo_id, std::string_view state,
                          std::optional<std::string> image) {
    db::Deployment d{.repo_id = repo_id};
    // Open gives the row its number; Close then stores the outcome and the image.
    EXPECT_TRUE(database_->Deployments().Open(d));
    d.state = std::string(state);
    d.image_tag = std::move(image);
    EXPECT_TRUE(database_->Deployments().Close(d));
    return d.number;
  }
  // An unreadable record gives "", which equals none of the statuses the tests expect, so the
  // comparison fails instead of throwing.
  std::string status(std::int64_t id) {
    auto r = database_->Repos().Get(id);
    return r ? r->status : "";
  }
  // Take removes what it returns, so asking changes the state: a second call gives nullopt until
  // another request is stored. Tests use this to clear a request between two steps.
  std::optional<db::DeployRequest> waiting(std::int64_t id) {
    auto taken = database_->DeployRequests().Take(id);
    EXPECT_TRUE(taken);
    return taken ? *taken : std::nullopt;
  }
  // Opens a new connection for each request. `extra` holds whole header lines, each ended by CRLF.
  Response post(const std::string& target, std::string_view body = {},
                std::string_view extra = {}) {
    RawConn conn(server_->Port());
    conn.Send(Request("POST", target, body, extra));
    return ReadResponse(conn);
  }
  Response get(const std::string& target, std::string_view extra = {}) {
    RawConn conn(server_->Port());
    conn.Send(Request("GET", target, {}, extra));
    return ReadResponse(conn);
  }
  // The repository's secret from GET .../hooks (checking the reply's shape), or "".
  std::string hookSecret(std::int64_t id, std::string_view extra = {}) {
    // The first call for a repository makes its secret, so tests that need a repository without
    // one must not call this before.
    const Response r = get("/api/repos/" + std::to_string(id) + "/hooks", extra);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    // The count check avoids at() throwing when the header is missing; the test then fails with a
    // readable comparison.
    EXPECT_EQ(r.headers.count("cache-control") ? r.headers.at("cache-control") : "", "no-store");
    const boost::json::object reply = boost::json::parse(r.body).as_object();
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply.at("url_path").as_string(), "/api/repos/" + std::to_string(id) + "/hooks/push");
    return std::string(reply.at("secret").as_string());
  }
  // Writes the column directly, so no request is stored and no event published. Tests use it to
  // put a record back as if its job had ended.
  void setStatus(std::int64_t id, std::string_view to) {
    const db::Arg args[] = {to, id};
    ASSERT_TRUE(database_->Exec("UPDATE repos SET status = ? WHERE id = ?", args));
  }

  std::string dir_ = testsupport::MakeTempDir();
  // Members are destroyed in reverse order, so the server and the services go before the bus and
  // the database they refer to.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<events::Bus> bus_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  logging::Capture quiet_{[](std::string_view) {}};
};

// A configured secret must not switch the routes on by itself, so both rounds expect the same
// table. The checks at the end show that none of these calls wrote anything.
TEST_F(LifecycleRoutesTest, SettingOffKeepsTheRoutersAnswersWhateverTheSecret) {
  const std::int64_t id = repo();
  const std::string base = "/api/repos/" + std::to_string(id);
  for (const bool with_secret : {false, true}) {
    setActions({.on = false, .webhook_secret = with_secret ? "s3cret" : ""});
    for (const RouteCase& c : kOffAnswers) {
      SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
      const Reply r = routed(c.method, c.target, services_.get(), services_->actions.on);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
    // The handlers themselves refuse too, should a row ever reach them.
    const HeaderField signature[] = {{kSignatureHeader, "sha256=00"}};
    // The signature is malformed on purpose: a 400 instead of a 401 shows that pushHook looks at
    // the setting before the signature.
    const Call call{.id = id, .number = 1, .headers = signature};
    for (HandlerFn h : {&redeployRepo, &pushHook, &rollbackDeployment, &rotateHookSecret}) {
      const Reply r = h(*services_, call);
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, "Invalid action\n");
    }
    // Kept out of the loop because a GET is refused with 405, where the POST handlers give 400.
    EXPECT_EQ(getHooks(*services_, call).status, 405u);
  }
  // getHooks ran twice above and would have made a secret had it got past the setting.
  EXPECT_EQ(database_->Hooks().Secret(id, "").value(), std::nullopt);
  EXPECT_EQ(status(id), "deployed");
  EXPECT_EQ(waiting(id), std::nullopt);
}

TEST_F(LifecycleRoutesTest, SettingOnRoutesTheRowsAndKeepsEveryOtherAnswer) {
  setActions({.on = true});
  // "abc" as a number is now "Invalid deployment number", where kOffAnswers has "Invalid action"
  // for the same target: the number is only judged once the route is served.
  const RouteCase cases[] = {
      {"POST", "/api/repos/1/deployments/abc/rollback", 400, "Invalid deployment number\n"},
      {"POST", "/api/repos/1/hooks", 400, "Invalid action\n"},
      {"POST", "/api/repos/1/pause", 400, "Invalid action\n"},
      {"POST", "/api/repos/1/hooks/rotate/x", 400, "Invalid action\n"},
      {"GET", "/api/repos/1/hooks/push", 405, "Method not allowed\n"},
      {"GET", "/api/repos/1/hooks/x", 405, "Method not allowed\n"},
      {"DELETE", "/api/repos/1/hooks", 405, "Method not allowed\n"},
      {"GET", "/api/repos/1/redeploy", 405, "Method not allowed\n"},
      {"POST", "/api/repos/x/redeploy", 400, "Invalid repo ID\n"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    // With null services a target that wrongly matched a row would show up as 599.
    const Reply r = routed(c.method, c.target, nullptr, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A trailing segment is accepted after "redeploy", while "/hooks/rotate/x" in the table above is
  // not routed.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"/api/repos/1/redeploy", kRedeployPattern},
      {"/api/repos/1/redeploy/extra", kRedeployPattern},
      {"/api/repos/1/hooks/push", kPushHookPattern},
      {"/api/repos/1/deployments/3/rollback", kRollbackPattern},
      {"/api/repos/1/deployments/latest/rollback", kRollbackPattern},
  };
  for (const auto& [target, pattern] : rows) {
    const Route route = RouteRequest("POST", target, 11, Gates{.deploy_actions = true});
    // An assertion that ends the test, since the next line reads through the pointer.
    ASSERT_NE(route.endpoint, nullptr) << target;
    EXPECT_EQ(route.endpoint->pattern, pattern);
  }
  const std::tuple<std::string_view, std::string_view, std::string_view> more[] = {
      {"GET", "/api/repos/1/hooks", kHooksPattern},
      {"POST", "/api/repos/1/hooks/rotate", kRotateHookPattern},
  };
  for (const auto& [method, target, pattern] : more) {
    const Route route = RouteRequest(method, target, 11, Gates{.deploy_actions = true});
    ASSERT_NE(route.endpoint, nullptr) << target;
    EXPECT_EQ(route.endpoint->pattern, pattern);
  }
}

TEST_F(LifecycleRoutesTest, RedeployMarksTheRecordOrLeavesARunningJobARequest) {
  setActions({.on = true});
  start();
  // Subscribed before the request, so the event cannot be missed.
  auto sub = bus_->Subscribe({});
  const std::int64_t idle = repo("deployed");
  Response r = post("/api/repos/" + std::to_string(idle) + "/redeploy");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"status\":\"need_to_deploy\""), std::string::npos) << r.body;
  EXPECT_EQ(status(idle), "need_to_deploy");
  // TryPop without waiting is enough: the handler publishes before it returns its reply, and the
  // reply has already been read.
  auto event = sub->TryPop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->type, "repo_updated");

  // A job is running: the status is left to it, and the request waits for its end.
  const std::int64_t busy = repo("deploying");
  r = post("/api/repos/" + std::to_string(busy) + "/redeploy");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(status(busy), "deploying");
  const std::optional<db::DeployRequest> req = waiting(busy);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->kind, "redeploy");

  r = post("/api/repos/987654/redeploy");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "failed to get repo: sql: no rows in result set\n");
  // A caller bound to another user sees the record as missing and changes nothing.
  const std::int64_t theirs = repo("deployed", "them");
  // Called directly because the server was started without tokens, so a request over the socket
  // would have no user bound to it. The record has no deployment 1 either, and the text shows that
  // the owner is checked before the deployment is looked up.
  for (HandlerFn h : {&redeployRepo, &rollbackDeployment}) {
    const Reply hidden = h(*services_, Call{.id = theirs, .number = 1, .user = "u"});
    EXPECT_EQ(hidden.status, 404u);
    EXPECT_EQ(hidden.body, "failed to get repo: sql: no rows in result set\n");
  }
  // Both handlers must have returned before storing or marking anything.
  EXPECT_EQ(status(theirs), "deployed");
  EXPECT_EQ(waiting(theirs), std::nullopt);
}

TEST_F(LifecycleRoutesTest, PushHookChecksTheSignature) {
  setActions({.on = true, .webhook_secret = "key"});
  start();
  const std::int64_t id = repo("deployed");
  const std::string target = "/api/repos/" + std::to_string(id) + "/hooks/push";
  const std::string body = "The quick brown fox jumps over the lazy dog";
  // A fixed value, the HMAC-SHA256 of `body` under "key", rather than the result of signedBy, so
  // the handler is also held to a result that was not computed here.
  const std::string sig =
      "X-Hub-Signature-256: sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"
      "\r\n";
  // Each refused case stops at a different point. "wrong" has the full 64 digits and gets as far
  // as the comparison, "different bytes" shows that one added newline changes the result, and "not
  // hex" already has the wrong length. The last three share one text, so the reply does not tell
  // them apart.
  struct Case {
    std::string name, body, header;
    int status;
    std::string reply;
  } cases[] = {
      {"missing", body, "", 401, "missing signature\n"},
      {"wrong", body, "X-Hub-Signature-256: sha256=" + std::string(64, '0') + "\r\n", 401,
       "invalid signature\n"},
      {"different bytes", body + "\n", sig, 401, "invalid signature\n"},
      {"not hex", body, "X-Hub-Signature-256: sha256=zz\r\n", 401, "invalid signature\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = post(target, c.body, c.header);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // Checked before the valid push below, which would hide a change made by a refused one.
  EXPECT_EQ(status(id), "deployed");
  EXPECT_EQ(waiting(id), std::nullopt);

  // The same header that failed with the extra newline passes with the exact bytes.
  Response r = post(target, body, sig);
  EXPECT_EQ(r.status, 202);
  EXPECT_NE(r.body.find("\"status\":\"need_to_deploy\""), std::string::npos) << r.body;
  EXPECT_EQ(status(id), "need_to_deploy");

  // Signed, for a record that is not there.
  r = post("/api/repos/987654/hooks/push", body, sig);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "failed to get repo: sql: no rows in result set\n");

  // A body over the limit is refused before any check.
  r = post(target, std::string((1 << 20) + 1, 'x'), sig);
  EXPECT_EQ(r.status, 413);
}

TEST_F(LifecycleRoutesTest, PushHookWithoutSecretIsNotFound) {
  setActions({.on = true});
  start();
  const std::int64_t id = repo();
  // The signature is well formed but there is no key to check it with, so the answer is 404, not
  // the 401 of a wrong signature.
  const Response r = post("/api/repos/" + std::to_string(id) + "/hooks/push", "{}",
                          "X-Hub-Signature-256: sha256=" + std::string(64, '0') + "\r\n");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(LifecycleRoutesTest, PushHookNeedsNoTokenWhereTheOthersDo) {
  setActions({.on = true, .webhook_secret = "key"});
  model::Result<auth::Access> access = auth::Access::Load({.api_token = "adm-1234abcd"});
  // Ends the test on a failed load, since the value is moved out of the result next.
  ASSERT_TRUE(access);
  start(std::move(*access));
  const std::int64_t id = repo();
  const std::string base = "/api/repos/" + std::to_string(id);
  // Sends no Authorization header although the server has a token: the signature alone admits a
  // push.
  Response r = post(base + "/hooks/push", "The quick brown fox jumps over the lazy dog",
                    "X-Hub-Signature-256: "
                    "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8\r\n");
  EXPECT_EQ(r.status, 202);
  r = post(base + "/hooks/push", "x");
  EXPECT_EQ(r.status, 401);
  // This text comes from the handler, not from the token check, which would have said
  // "unauthorized".
  EXPECT_EQ(r.body, "missing signature\n");
  r = post(base + "/redeploy");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unauthorized\n");
  // The repository has no deployments, yet the answer is 401 and not 404: the token is checked
  // before the handler looks.
  r = post(base + "/deployments/1/rollback");
  EXPECT_EQ(r.status, 401);
  // The call refused above succeeds with the token, so the missing token was the only reason for
  // the refusal.
  r = post(base + "/redeploy", {}, "Authorization: Bearer adm-1234abcd\r\n");
  EXPECT_EQ(r.status, 200);
}

TEST_F(LifecycleRoutesTest, PushHookTakesTheRepositorysOwnSecretAndNoOneElses) {
  setActions({.on = true});
  start();
  const std::int64_t a = repo("deployed");
  const std::int64_t b = repo("deployed");
  const std::string push_a = "/api/repos/" + std::to_string(a) + "/hooks/push";
  const std::string push_b = "/api/repos/" + std::to_string(b) + "/hooks/push";
  const std::string body = R"({"ref":"refs/heads/main"})";
  // No secret of its own yet, none for everyone: as before, not found.
  Response r = post(push_a, body, signedBy("guess", body));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  const std::string secret_a = hookSecret(a);
  ASSERT_EQ(secret_a.size(), 64u);
  EXPECT_EQ(hookSecret(a), secret_a);  // made once
  r = post(push_a, body, signedBy(secret_a, body));
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(status(a), "need_to_deploy");
  // Also takes the request away, so the first push leaves none behind.
  ASSERT_TRUE(waiting(a).has_value());

  // A's secret is no key to B: not found while B has none, refused once it has one.
  r = post(push_b, body, signedBy(secret_a, body));
  // 404 first and 401 later for the same push: the difference is only whether the repository has a
  // key to check against.
  EXPECT_EQ(r.status, 404);
  const std::string secret_b = hookSecret(b);
  EXPECT_NE(secret_b, secret_a);
  r = post(push_b, body, signedBy(secret_a, body));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "invalid signature\n");
  EXPECT_EQ(status(b), "deployed");
  EXPECT_EQ(waiting(b), std::nullopt);

  // Rotated: the old secret is refused, the new one taken.
  setStatus(a, "deployed");
  r = post("/api/repos/" + std::to_string(a) + "/hooks/rotate");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string rotated =
      std::string(boost::json::parse(r.body).as_object().at("secret").as_string());
  EXPECT_NE(rotated, secret_a);
  // Reading after the rotation gives the new secret and does not make yet another.
  EXPECT_EQ(hookSecret(a), rotated);
  r = post(push_a, body, signedBy(secret_a, body));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(status(a), "deployed");
  r = post(push_a, body, signedBy(rotated, body));
  EXPECT_EQ(r.status, 202);

  // WEBHOOK_SECRET, the single-tenant form, is taken beside each repository's own.
  (void)server_->Shutdown();  // a server takes its settings at the start
  // Needed before start() runs again: assigning to a std::thread that is still joinable terminates
  // the process.
  thread_.join();
  setActions({.on = true, .webhook_secret = "one for all"});
  start();
  setStatus(b, "deployed");
  r = post(push_b, body, signedBy("one for all", body));
  EXPECT_EQ(r.status, 202);
  setStatus(b, "deployed");
  // The secret of this repository survives the change of server, as it is kept in the database.
  r = post(push_b, body, signedBy(secret_b, body));
  EXPECT_EQ(r.status, 202);
  // The first repository's old secret matches neither key that is now valid here.
  r = post(push_b, body, signedBy(secret_a, body));
  EXPECT_EQ(r.status, 401);

  // Both routes look the record up before they touch a secret, so an unknown id gets the usual
  // missing-record answer.
  r = get("/api/repos/987654/hooks");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "failed to get repo: sql: no rows in result set\n");
  r = post("/api/repos/987654/hooks/rotate");
  EXPECT_EQ(r.status, 404);
}

// Covers four kinds of caller: no token gives 401, a read token 403, a user token 404 on a record
// of someone else and 200 on its own.
TEST_F(LifecycleRoutesTest, HookSecretNeedsATokenThatMayChangeTheRecord) {
  setActions({.on = true});
  auth::Access access;
  ASSERT_TRUE(access.AddToken("adm-1234abcd", {.name = "adm", .scope = auth::Scope::kAdmin}));
  // The read scope is refused even for the GET, whose reply would hand out a secret that can start
  // deployments.
  ASSERT_TRUE(access.AddToken("read-1234abcd", {.name = "ci", .scope = auth::Scope::kRead}));
  ASSERT_TRUE(access.AddToken("user-1234abcd",
                              {.name = "alice", .scope = auth::Scope::kUser, .user_id = "u"}));
  start(std::move(access));
  const std::int64_t mine = repo("deployed", "u");
  const std::int64_t theirs = repo("deployed", "them");
  // An empty token gives no header line at all, which is the case of a caller without credentials.
  const auto bearer = [](std::string_view token) {
    return token.empty() ? std::string() : "Authorization: Bearer " + std::string(token) + "\r\n";
  };
  struct Case {
    std::string method;
    std::int64_t id;
    std::string path, token;
    int status;
    std::string reply;  // empty: not checked
  } cases[] = {
      {"GET", mine, "/hooks", "", 401, "unauthorized\n"},
      {"GET", mine, "/hooks", "read-1234abcd", 403, "forbidden\n"},
      {"POST", mine, "/hooks/rotate", "read-1234abcd", 403, "forbidden\n"},
      {"GET", theirs, "/hooks", "user-1234abcd", 404,
       "failed to get repo: sql: no rows in result set\n"},
      {"POST", theirs, "/hooks/rotate", "user-1234abcd", 404,
       "failed to get repo: sql: no rows in result set\n"},
      {"GET", mine, "/hooks", "user-1234abcd", 200, ""},
      {"POST", mine, "/hooks/rotate", "user-1234abcd", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.id) + c.path + " " + c.token);
    const std::string target = "/api/repos/" + std::to_string(c.id) + c.path;
    const Response r =
        c.method == "GET" ? get(target, bearer(c.token)) : post(target, {}, bearer(c.token));
    EXPECT_EQ(r.status, c.status);
    // The successful replies contain a generated secret, so their text cannot be given in the
    // table.
    if (!c.reply.empty()) EXPECT_EQ(r.body, c.reply);
  }
  // Nothing was made for the other user's record.
  EXPECT_EQ(database_->Hooks().Secret(theirs, "").value(), std::nullopt);
  // The admin token is bound to no user, so the owner is not compared and another user's record is
  // served.
  EXPECT_EQ(hookSecret(theirs, bearer("adm-1234abcd")).size(), 64u);
}

TEST_F(LifecycleRoutesTest, PushHookCarriesOutEachDeliveryOnce) {
  setActions({.on = true, .webhook_secret = "key"});
  start();
  const std::int64_t id = repo("deployed");
  const std::int64_t other = repo("deployed");
  const std::string body = "{}";
  const std::string sig = signedBy("key", body);
  // Body and signature are the same for each push, so the delivery id is the only thing that can
  // tell two of them apart.
  const auto push = [&](std::int64_t to, std::string_view extra) {
    return post("/api/repos/" + std::to_string(to) + "/hooks/push", body, sig + std::string(extra));
  };
  for (std::string_view header : kDeliveryHeaders) {
    SCOPED_TRACE(header);
    // The header's name is part of the id, so each round starts with one that was not seen in the
    // round before.
    const std::string delivery = std::string(header) + ": 72d3162e-" + std::string(header) + "\r\n";
    Response r = push(id, delivery);
    EXPECT_EQ(r.status, 202) << r.body;
    // Takes the request, so that the nullopt after the repeat proves that none was stored again.
    EXPECT_TRUE(waiting(id).has_value());
    // Without this the record would still be "need_to_deploy" from the first push, and the status
    // check after the repeat would prove nothing.
    setStatus(id, "deployed");
    r = push(id, delivery);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "duplicate delivery\n");
    EXPECT_EQ(status(id), "deployed");
    EXPECT_EQ(waiting(id), std::nullopt);
    // The same id is new to another repository.
    EXPECT_EQ(push(other, delivery).status, 202);
    setStatus(other, "deployed");
  }
  // Without an id nothing tells two deliveries apart: each is carried out.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(push(id, "").status, 202);
    setStatus(id, "deployed");
  }
  // Seen more than a day ago: forgotten, carried out again.
  const std::string old_key = db::DeliveryKey("from-last-week");
  const db::Arg planted[] = {id, std::string_view(old_key)};
  // seen_at counts seconds since the epoch: 1000 is in January 1970, far more than a day ago.
  ASSERT_TRUE(database_->Exec(
      "INSERT INTO hook_deliveries (repo_id, delivery, seen_at) VALUES (?, ?, 1000)", planted));
  EXPECT_EQ(push(id, "X-GitHub-Delivery: from-last-week\r\n").status, 202);
  setStatus(id, "deployed");

  // A delivery that failed is not remembered: the host's retry is carried out.
  ASSERT_TRUE(database_->ExecBatch(
      "CREATE TRIGGER refuse BEFORE UPDATE ON repos BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  EXPECT_EQ(push(id, "X-GitHub-Delivery: retried\r\n").status, 500);
  ASSERT_TRUE(database_->ExecBatch("DROP TRIGGER refuse;"));
  // A 202 and not the 200 of a duplicate: the failed attempt left no trace of its id.
  EXPECT_EQ(push(id, "X-GitHub-Delivery: retried\r\n").status, 202);
}

TEST_F(LifecycleRoutesTest, PushHookLeavesStoppedAndDeletedRecordsAlone) {
  setActions({.on = true, .webhook_secret = "key"});
  start();
  auto sub = bus_->Subscribe({});
  const std::string body = "{}";
  for (const std::string halted : {"stopped", "deleted"}) {
    SCOPED_TRACE(halted);
    const std::int64_t id = repo(halted);
    const std::string target = "/api/repos/" + std::to_string(id) + "/hooks/push";
    // The secret can still be read for a stopped or deleted record, so the record's own key is
    // tested here as well as the shared one.
    const std::string own = hookSecret(id);
    // Both pushes carry the same delivery id, yet the second is answered "ignored" and not
    // "duplicate delivery": the status is checked before the id is recorded.
    for (const std::string& sig : {signedBy("key", body), signedBy(own, body)}) {
      const Response r = post(target, body, sig + "X-GitHub-Delivery: d-" + halted + "\r\n");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ignored: repository is " + halted + "\n");
      EXPECT_EQ(status(id), halted);
      EXPECT_EQ(waiting(id), std::nullopt);
    }
    // Signatures are still checked first.
    EXPECT_EQ(post(target, body, signedBy("wrong", body)).status, 401);
  }
  // The subscription dates from before the loop, so this covers both states and all the calls made
  // in them.
  EXPECT_FALSE(sub->TryPop().has_value());  // no "repo_updated"
}

TEST_F(LifecycleRoutesTest, RollbackTakesOnlyASucceededDeploymentWithItsOwnImage) {
  setActions({.on = true});
  start();
  const std::int64_t id = repo("deployed");
  // The rows are numbered in the order they are made, 1 to 4, and the expected texts below rely on
  // that. The failed one has a tag of its own, so its state is the only reason to refuse it.
  const std::int64_t good = deployment(id, "succeeded", "korvane/a-1:3f2a9c1");
  const std::int64_t failed = deployment(id, "failed", "korvane/a-1:77aa001");
  const std::int64_t latest_only = deployment(id, "succeeded", "korvane/a-1:latest");
  const std::int64_t no_image = deployment(id, "succeeded", std::nullopt);
  const std::string base = "/api/repos/" + std::to_string(id) + "/deployments/";
  // "latest" means row 4, the newest, and is refused although row 1 could be applied. "99" names
  // no row, and "0" is turned away before the store is asked.
  struct Case {
    std::string path;
    int status;
    std::string reply;
  } refused[] = {
      {std::to_string(failed), 409, "deployment #2 did not succeed\n"},
      {std::to_string(latest_only), 409, "deployment #3 has no image of its own\n"},
      {std::to_string(no_image), 409, "deployment #4 has no image of its own\n"},
      {"latest", 409, "deployment #4 has no image of its own\n"},
      {"99", 404, "deployment not found\n"},
      {"0", 404, "deployment not found\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    const Response r = post(base + c.path + "/rollback");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // None of the refused calls may have stored a request or marked the record.
  EXPECT_EQ(status(id), "deployed");
  EXPECT_EQ(waiting(id), std::nullopt);

  Response r = post("/api/repos/987654/deployments/1/rollback");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "failed to get repo: sql: no rows in result set\n");

  // Row 1 is taken although three newer rows exist: a rollback may go back any distance.
  r = post(base + std::to_string(good) + "/rollback");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(status(id), "need_to_deploy");
  const std::optional<db::DeployRequest> req = waiting(id);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->kind, "rollback");
  // The request must carry the number and image of the chosen row, not those of the newest.
  EXPECT_EQ(req->number, good);
  EXPECT_EQ(req->image, "korvane/a-1:3f2a9c1");
}

}  // namespace
}  // namespace korvane::api
