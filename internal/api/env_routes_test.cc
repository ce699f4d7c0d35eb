// The environment variable routes: routing beside the other rows, the rules as a table, all
// or nothing, secrets never shown, the event, the tenant and token rules.
#include "internal/api/env_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/http.h"
#include "internal/appenv/keyring.h"
#include "internal/auth/auth.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;
namespace json = boost::json;

// Runs the handlers against a real database in a temporary directory. The streams' feed and a bus
// subscription are both watched, so a test can tell where an event went and where it did not.
class EnvRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ApplyMigrations(dir_ + "/korvane.db");
    database_ = db::Open(dir_ + "/korvane.db");
    bus_ = events::NewBus();
    bus_events_ = bus_->Subscribe(stop_.get_token());
    // The key file is named after the database and sits beside it; a later test looks for it at
    // this path.
    keys_ = appenv::SecretKeys::Load({.made_file = dir_ + "/korvane.db.secrets-key"}).value();
    services_ = std::make_unique<Services>(*database_, *bus_);
    // Services gets bare pointers to the keys and the feed, which the fixture owns.
    services_->secret_keys = keys_.get();
    services_->stream_events = &stream_;
    id_ = repo("u");
  }
  void TearDown() override { stop_.request_stop(); }

  // Inserts straight into the store, so a test can start from any owner and status, such as a
  // deleted record.
  std::int64_t repo(std::string user, std::string status = "deployed") {
    model::Repo r{.repo_url = "https://h/a.git",
                  .status = std::move(status),
                  .user_id = std::move(user),
                  .type = "go"};
    EXPECT_TRUE(database_->Repos().Create(r));
    return r.id;
  }
  // RouteRequest and the handler, without a socket.
  Reply call(std::string_view method, const std::string& target, std::string_view body = {},
             std::optional<std::string> user = std::nullopt) {
    Route route = RouteRequest(method, target, 11);
    // Without an endpoint the router has already answered; the table's 405 and "Invalid action"
    // cases come from here and never reach a handler.
    if (route.endpoint == nullptr) return route.reply;
    const Call c{.id = route.id, .body = body, .name = route.name, .user = std::move(user)};
    return route.endpoint->handler(*services_, c);
  }
  std::string base() const { return "/api/repos/" + std::to_string(id_) + "/env"; }
  std::string list() {
    // No user is passed, so the ownership test is skipped and the list is read whoever owns the
    // app.
    const Reply r = call("GET", base());
    EXPECT_EQ(r.status, 200u);
    return r.body;
  }
  // The names the events in the streams' feed carried, one text per event.
  std::vector<std::string> sentNames() {
    std::vector<std::string> out;
    // Empties the feed, so a second call reports only what was sent in between.
    while (std::optional<events::EventPtr> e = stream_.TryPop()) {
      EXPECT_EQ((*e)->type, "env_updated");
      EXPECT_EQ((*e)->repo_id, id_);
      out.push_back(std::get<std::string>((*e)->data.at("names")));
      // The names must be the only data, which would catch a value added to the event.
      EXPECT_EQ((*e)->data.size(), 1u);
    }
    return out;
  }

  std::string dir_ = testsupport::MakeTempDir();
  // The order of these members matters: they are destroyed in reverse, so services_ goes before
  // the feed, keys, bus and database it refers to.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<events::Bus> bus_;
  std::stop_source stop_;
  events::SubscriptionPtr bus_events_;
  std::unique_ptr<appenv::SecretKeys> keys_;
  events::Subscription stream_{1000};
  std::unique_ptr<Services> services_;
  std::int64_t id_ = 0;
  logging::Capture quiet_{[](std::string_view) {}};
};

TEST_F(EnvRoutesTest, RulesAsATable) {
  struct Case {
    std::string_view method;
    std::string target;  // after /api/repos/<id>
    std::string body;
    unsigned status;
    std::string want;  // the whole body of a refusal
  };
  // One byte over the limit: 65537 where 65536 are allowed.
  const std::string big(64 * 1024 + 1, 'v');
  // Expected bodies are compared whole, with the newline that ends a refusal. The escaped path
  // "A%2DB" is refused as "A-B", which shows that names are decoded before they are checked.
  const Case cases[] = {
      // Other methods and paths keep the router's answers.
      {"POST", "/env", "", 400, "Invalid action\n"},
      {"PUT", "/env", "{}", 405, "Method not allowed\n"},
      {"GET", "/env/A", "", 405, "Method not allowed\n"},
      {"POST", "/env/A", "", 400, "Invalid action\n"},
      {"PUT", "/env/A/B", R"({"value":"x"})", 405, "Method not allowed\n"},
      // Names.
      {"PUT", "/env/9A", R"({"value":"x"})", 400,
       "variable \"9A\": a name is letters, digits and \"_\", and does not begin with a digit\n"},
      {"PUT", "/env/A%2DB", R"({"value":"x"})", 400,
       "variable \"A-B\": a name is letters, digits and \"_\", and does not begin with a digit\n"},
      {"PUT", "/env/PORT", R"({"value":"1"})", 400,
       "variable \"PORT\": the name is set by korvane itself\n"},
      {"PUT", "/env/KORVANE_TOKEN", R"({"value":"1"})", 400,
       "variable \"KORVANE_TOKEN\": the name is set by korvane itself\n"},
      {"PATCH", "/env", R"({"set":{"PORT":{"value":"1"}}})", 400,
       "variable \"PORT\": the name is set by korvane itself\n"},
      {"PATCH", "/env", R"({"unset":["a b"]})", 400,
       "variable \"a b\": a name is letters, digits and \"_\", and does not begin with a digit\n"},
      // Values and bodies.
      {"PUT", "/env/A", R"({"value":"a\u0000b"})", 400,
       "variable \"A\": the value holds a NUL byte\n"},
      {"PUT", "/env/A", R"({"value":")" + big + R"("})", 400,
       "variable \"A\": a value has at most 65536 bytes\n"},
      {"PUT", "/env/A", R"({"value":5})", 400, "variable \"A\": the value must be a string\n"},
      {"PUT", "/env/A", R"({"value":"x","secret":"yes"})", 400,
       "variable \"A\": secret must be true or false\n"},
      {"PUT", "/env/A", R"({"value":"x","secrte":true})", 400,
       "variable \"A\": unknown field \"secrte\"\n"},
      {"PUT", "/env/A", R"({"secret":true})", 400, "variable \"A\": the value is missing\n"},
      {"PUT", "/env/A", "[1]", 400,
       "variable \"A\": give an object {\"value\": ..., \"secret\": ...}\n"},
      {"PATCH", "/env", R"({"set":{"A":{"value":"1"}},"unset":["A"]})", 400,
       "variable \"A\" is both set and unset\n"},
      {"PATCH", "/env", R"({"set":[]})", 400, "set must be an object of variables\n"},
      {"PATCH", "/env", R"({"unset":[1]})", 400, "unset must be an array of names\n"},
      {"PATCH", "/env", R"({"add":{}})", 400, "unknown field \"add\"\n"},
      {"DELETE", "/env/NOPE", "", 404, "variable not found\n"},
  };
  // All cases share one app. That works because each is refused, so none can affect the next.
  for (const Case& c : cases) {
    // The body is cut to 60 characters because one of them is longer than 64 KiB.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 60));
    const Reply r = call(c.method, "/api/repos/" + std::to_string(id_) + c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(list(), "[]\n");  // nothing of it stored
  EXPECT_TRUE(sentNames().empty());
  // The JSON parser's own refusal is one line too.
  const Reply bad = call("PUT", base() + "/A", "{");
  EXPECT_EQ(bad.status, 400u);
  // Only the prefix is compared, since the rest is the JSON library's own wording.
  EXPECT_TRUE(bad.body.starts_with("invalid JSON body: ")) << bad.body;
}

TEST_F(EnvRoutesTest, PutPatchDeleteAndSecretsNeverShown) {
  Reply r = call("PUT", base() + "/B_URL", R"({"value":"https://b"})");
  EXPECT_EQ(r.status, 201u);
  const json::object entry = json::parse(r.body).as_object();
  EXPECT_EQ(entry.at("name").as_string(), "B_URL");
  EXPECT_EQ(entry.at("secret").as_bool(), false);
  EXPECT_EQ(entry.at("value").as_string(), "https://b");
  EXPECT_TRUE(entry.contains("updated_at"));
  r = call("PUT", base() + "/A_KEY", R"({"value":"hunter2-long","secret":true})");
  EXPECT_EQ(r.status, 201u);
  // Searches the whole reply for part of the secret, so a leak in any field would fail, not just
  // one in "value".
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(json::parse(r.body).as_object().at("value"), nullptr);
  r = call("PUT", base() + "/B_URL", R"({"value":"https://c","secret":false})");
  EXPECT_EQ(r.status, 200u);

  // The rows come back by name, not by age: A_KEY was stored second but is listed first.
  json::array rows = json::parse(list()).as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].as_object().at("name").as_string(), "A_KEY");
  EXPECT_EQ(rows[0].as_object().at("value"), nullptr);
  EXPECT_EQ(rows[1].as_object().at("value").as_string(), "https://c");
  // At rest: sealed, not the text; a key file of mode 0600 was made beside the database.
  const std::string stored = database_->Env().List(id_).value()[0].value;
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  EXPECT_TRUE(testsupport::Exists(dir_ + "/korvane.db.secrets-key"));

  // A PATCH with one refused variable changes nothing; a good one all at once.
  r = call("PATCH", base(), R"({"set":{"C":{"value":"3"},"D":{"value":7}},"unset":["B_URL"]})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(rows, json::parse(list()).as_array());
  // D is sent before C, yet the list is A_KEY, C, D. Unsetting NEVER, which does not exist, is no
  // error.
  r = call(
      "PATCH", base(),
      R"({"set":{"D":{"value":"4"},"C":{"value":"sekrit-3","secret":true}},"unset":["B_URL","NEVER"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  rows = json::parse(r.body).as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].as_object().at("name").as_string(), "C");
  EXPECT_EQ(r.body.find("sekrit"), std::string::npos);

  EXPECT_EQ(call("DELETE", base() + "/C").status, 204u);
  // The second removal finds nothing, so it answers 404 and adds no event to the list below.
  EXPECT_EQ(call("DELETE", base() + "/C").status, 404u);
  // Each change one event, names only; none on the bus (so none on /events).
  EXPECT_EQ(sentNames(),
            (std::vector<std::string>{"B_URL", "A_KEY", "B_URL", "B_URL,C,D,NEVER", "C"}));
  while (std::optional<events::EventPtr> e = bus_events_->TryPop()) {
    EXPECT_NE((*e)->type, "env_updated");
  }
}

TEST_F(EnvRoutesTest, LimitsPerAppTenantsAndDeletedRecords) {
  std::string body = R"({"set":{)";
  // Fills the app to exactly 500 variables, V000 to V499, so that the next new name is the first
  // one too many.
  for (int i = 0; i < 500; ++i)
    body += fmt::format(R"({}"V{:03}":{{"value":"x"}})", i ? "," : "", i);
  body += "}}";
  ASSERT_EQ(call("PATCH", base(), body).status, 200u);
  Reply r = call("PUT", base() + "/W", R"({"value":"x"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "variable \"W\": an app has at most 500 variables\n");
  // Allowed at the limit, because replacing V000 keeps the count at 500.
  EXPECT_EQ(call("PUT", base() + "/V000", R"({"value":"y"})").status, 200u);  // a replacement
  // 1 MiB of names and values.
  const std::string value(64 * 1024, 'v');
  std::string big = R"({"unset":[)";
  for (int i = 0; i < 500; ++i) big += fmt::format(R"({}"V{:03}")", i ? "," : "", i);
  big += R"(],"set":{)";
  // Each entry takes 3 + 65536 = 65539 bytes, so 16 take 1048624, which is 48 over 1 MiB.
  // Unsetting all the old variables keeps the count at 16, so only the byte limit can refuse this.
  for (int i = 0; i < 16; ++i)
    big += fmt::format(R"({}"L{:02}":{{"value":"{}"}})", i ? "," : "", i, value);
  big += "}}";
  r = call("PATCH", base(), big);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "variable \"L00\": an app's variables take at most 1 MiB\n");
  // The refused change also listed every variable under "unset"; all 500 must still be there.
  EXPECT_EQ(json::parse(list()).as_array().size(), 500u);

  // Another user's record looks missing; a deleted one refuses changes.
  const Reply other = call("GET", base(), {}, "someone-else");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(call("PUT", base() + "/A", R"({"value":"x"})", "someone-else").status, 404u);
  EXPECT_EQ(call("GET", base(), {}, "u").status, 200u);
  // A second record with its own id, since id_ has to stay changeable for the checks above.
  const std::int64_t gone = repo("u", "deleted");
  r = call("PUT", "/api/repos/" + std::to_string(gone) + "/env/A", R"({"value":"x"})");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(call("GET", "/api/repos/999999/env").status, 404u);
}

TEST_F(EnvRoutesTest, SecretsNeedAKeyOnASharedDatabase) {
  // Default settings name no key file, so there is nothing to seal with. The fixture's own keys
  // are replaced for this test only.
  appenv::SecretKeys shared(appenv::KeySettings{});  // DATABASE_URL without SECRETS_KEY_FILE
  services_->secret_keys = &shared;
  Reply r = call("PUT", base() + "/A", R"({"value":"x","secret":true})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "SECRETS_KEY_FILE must be set to store secrets\n");
  // The status 201 also shows that the refused secret left nothing behind: a stored A would have
  // made this a replacement with 200.
  EXPECT_EQ(call("PUT", base() + "/A", R"({"value":"x"})").status, 201u);  // plain ones may
}

TEST_F(EnvRoutesTest, ReadTokensListButNeverChange) {
  model::Result<auth::Access> access =
      auth::Access::Load({.api_token = "admin-token", .api_read_token = "read-token"});
  ASSERT_TRUE(access);
  // A real server is needed here because call() goes straight to the handlers and carries no
  // token.
  std::unique_ptr<HTTPServer> server = NewHTTPServer(*database_, *bus_);
  server->SetAccess(std::move(*access));
  server->ConfigureEnv(keys_.get(), &stream_);
  // Start holds its thread while the server runs, so it gets one of its own. Port 0 lets the
  // system choose a free port, and the test waits until it is known.
  std::thread thread([&] { (void)server->Start("127.0.0.1:0"); });
  ASSERT_TRUE(WaitFor([&] { return server->Port() != 0; }));
  auto send = [&](std::string_view method, std::string_view body, std::string_view token,
                  std::string_view path) {
    // Each request opens its own connection, so no request depends on the state an earlier one
    // left.
    RawConn conn(server->Port());
    conn.Send(Request(method, base() + std::string(path), body,
                      "Authorization: Bearer " + std::string(token) + "\r\n"));
    return ReadResponse(conn);
  };
  // Stored with the admin token first, so that the read token has a real variable to try to
  // remove.
  EXPECT_EQ(send("PUT", R"({"value":"top-secret","secret":true})", "admin-token", "/S").status,
            201);
  EXPECT_EQ(send("PUT", R"({"value":"x"})", "read-token", "/P").status, 403);
  EXPECT_EQ(send("PATCH", R"({"unset":["S"]})", "read-token", "").status, 403);
  EXPECT_EQ(send("DELETE", "", "read-token", "/S").status, 403);
  const Response listed = send("GET", "", "read-token", "");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("top-secret"), std::string::npos);
  // Finding S at index 0 shows that the refused PATCH and DELETE left it in place.
  EXPECT_EQ(json::parse(listed.body).as_array()[0].as_object().at("value"), nullptr);
  (void)server->Shutdown();
  // Joined after Shutdown, which lets Start return. A thread still joinable when destroyed would
  // end the whole test program.
  thread.join();
}

}  // namespace
}  // namespace korvane::api
