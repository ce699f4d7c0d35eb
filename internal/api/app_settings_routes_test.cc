// The settings routes: routing with the lifecycle setting off and on, the rules a change keeps
// (all or nothing), tenants, events, and the cluster work a change asks for; handlers over a
// real SQLite file.
#include "internal/api/app_settings_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;

// Handlers are called directly with a Call, without HTTP, on a fresh migrated database for each
// test. services_ is built on the database and the bus, so it is declared after them and destroyed
// before them.
class AppSettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ApplyMigrations(dir_ + "/korvane.db");
    database_ = db::Open(dir_ + "/korvane.db");
    bus_ = events::NewBus();
    services_ = std::make_unique<Services>(*database_, *bus_);
  }

  // Creates a record and returns the id, which Create writes into r. The type matters to the
  // tests: python is what makes the health port come out as 8000.
  std::int64_t repo(std::string status = "deployed", std::string user = "u") {
    model::Repo r{.repo_url = "https://h/a.git",
                  .status = std::move(status),
                  .user_id = std::move(user),
                  .type = "python",
                  .image_tag = "korvane/a-1:latest"};
    EXPECT_TRUE(database_->Repos().Create(r));
    return r.id;
  }
  Reply patch(std::int64_t id, std::string_view body, std::optional<std::string> user = {}) {
    return patchSettings(*services_, Call{.id = id, .body = body, .user = std::move(user)});
  }
  model::AppSettings stored(std::int64_t id) { return database_->AppSettings().Get(id).value(); }
  // The cluster work recorded for the app, or nullopt when none was asked for. value() throws if
  // the read itself fails, which ends the test.
  std::optional<db::AppAction> action(std::int64_t id) {
    return database_->AppSettings().Action(id).value();
  }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<events::Bus> bus_;
  std::unique_ptr<Services> services_;
  logging::Capture quiet_{[](std::string_view) {}};
};

TEST_F(AppSettingsRoutesTest, RowsAnswerOnTheirOwnPathsOnly) {
  struct Case {
    std::string_view method, target;
    bool lifecycle;
    std::string_view pattern;  // empty: the router's own answer below
    unsigned status;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET", "/api/repos/1/settings", false, kSettingsPattern, 0, ""},
      {"PATCH", "/api/repos/1/settings", true, kSettingsPattern, 0, ""},
      {"POST", "/api/repos/1/scale", true, kScalePattern, 0, ""},
      {"POST", "/api/repos/1/scale/extra", true, kScalePattern, 0, ""},
      // As before the rows: the setting off, other methods, other pieces.
      {"POST", "/api/repos/1/scale", false, "", 400, "Invalid action\n"},
      {"GET", "/api/repos/1/scale", true, "", 405, "Method not allowed\n"},
      {"POST", "/api/repos/1/settings", true, "", 400, "Invalid action\n"},
      {"PUT", "/api/repos/1/settings", false, "", 405, "Method not allowed\n"},
      {"GET", "/api/repos/1/settings/x", false, "", 405, "Method not allowed\n"},
      {"PATCH", "/api/repos/x/settings", false, "", 400, "Invalid repo ID\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    // deploy_actions is the sole gate set here. The same POST to /scale gives the row with it on
    // and a 400 without it.
    const Route route = RouteRequest(c.method, c.target, 11, Gates{.deploy_actions = c.lifecycle});
    if (!c.pattern.empty()) {
      ASSERT_NE(route.endpoint, nullptr);
      EXPECT_EQ(route.endpoint->pattern, c.pattern);
      continue;
    }
    ASSERT_EQ(route.endpoint, nullptr);
    EXPECT_EQ(route.reply.status, c.status);
    EXPECT_EQ(route.reply.body, c.body);
  }
  // The handler refuses too, should the row ever reach it with the setting off.
  const Reply r = scaleRepo(*services_, Call{.id = repo(), .body = R"({"replicas":2})"});
  // The record exists and the body is valid, so the 400 can come from nothing but the gate.
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Invalid action\n");
}

TEST_F(AppSettingsRoutesTest, DefaultsReadBackAndAChangeKeepsWhatItDoesNotName) {
  const std::int64_t id = repo();
  Reply r = getSettings(*services_, Call{.id = id});
  ASSERT_EQ(r.status, 200u) << r.body;
  // Compared as one text, so the order of keys, the defaults and the closing newline are all fixed
  // by the test.
  EXPECT_EQ(r.body,
            R"({"replicas":1,"resources":{"requests":{"cpu":"50m","memory":"64Mi"},)"
            R"("limits":{"cpu":"200m","memory":"256Mi"}},"health":null,"domains":[],"tls":false})"
            "\n");
  // Three members at once: the lone period creates a health check whose other members are
  // defaults, and the host name comes back in lower case.
  r = patch(id, R"({"replicas":3,"health":{"period":5},"domains":["Shop.Example.COM"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The health check's port is the app's (python: 8000) until one is given.
  EXPECT_EQ(r.body,
            R"({"replicas":3,"resources":{"requests":{"cpu":"50m","memory":"64Mi"},)"
            R"("limits":{"cpu":"200m","memory":"256Mi"}},"health":{"path":"/healthz","port":8000,)"
            R"("initial_delay":0,"period":5,"timeout":1,"failure_threshold":3},)"
            R"("domains":["shop.example.com"],"tls":false})"
            "\n");
  // Names one member in each of two nested objects. The lines below show that the neighbours
  // survive: period 5 from the previous patch and the default cpu limit of 200m.
  r = patch(id, R"({"resources":{"limits":{"memory":"1Gi"}},"health":{"port":9000}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  model::AppSettings s = stored(id);
  EXPECT_EQ(s.replicas, 3);
  EXPECT_EQ(s.resources.memory_limit, "1Gi");
  EXPECT_EQ(s.resources.cpu_limit, "200m");
  ASSERT_TRUE(s.health);
  EXPECT_EQ(s.health->period, 5);
  EXPECT_EQ(s.health->port, 9000);
  // null takes a default back.
  ASSERT_EQ(patch(id, R"({"health":null,"domains":null,"replicas":null,"resources":null})").status,
            200u);
  // Compares the whole struct, so a reset that missed a member would show.
  EXPECT_EQ(stored(id), model::AppSettings{});
}

TEST_F(AppSettingsRoutesTest, BadInputIsRefusedWithOneLineAndChangesNothing) {
  // Needed by the two cases under apps.example.net; the record's own domain, set next, lies
  // outside it.
  services_->app_limits.ingress_domain = "apps.example.net";
  const std::int64_t id = repo();
  ASSERT_EQ(patch(id, R"({"replicas":2,"domains":["kept.example.com"]})").status, 200u);
  // These differ from the defaults, so a refused patch that reset the record would be noticed.
  const model::AppSettings before = stored(id);
  // The longest label allowed. Four of them with dots and .com make 4 x 63 + 3 + 4 = 259 bytes, so
  // that case fails on the total length of 253 and not on a label.
  const std::string label63(63, 'a');
  struct Case {
    std::string body;
    unsigned status;
    std::string message;
  };
  // Several rows pair a valid part with a bad one or sit just past a bound: replicas 3 goes before
  // the unknown colour, 51 is one above 50, and eleven names are one above ten. The \n in the path
  // case is a JSON escape inside a raw string, so the handler gets a real line break. Where a
  // quantity is valid but too large, the other side comes from the defaults or the server's
  // bounds, as with request 1 against the limit 200m.
  const Case cases[] = {
      {"nope", 400, "Invalid JSON"},
      {"[]", 400, "Invalid JSON"},
      {R"({"replicas":3,"colour":"red"})", 400, "unknown setting colour"},
      {R"({"health":{"path":"/h","delay":3}})", 400, "unknown setting health.delay"},
      {R"({"resources":{"requests":{"gpu":"1"}}})", 400, "unknown setting resources.requests.gpu"},
      {R"({"replicas":51})", 400, "replicas must be an integer from 0 to 50"},
      {R"({"replicas":-1})", 400, "replicas must be an integer from 0 to 50"},
      {R"({"replicas":"3"})", 400, "replicas must be an integer from 0 to 50"},
      {R"({"replicas":2.5})", 400, "replicas must be an integer from 0 to 50"},
      {R"({"resources":{"limits":{"cpu":"-1"}}})", 400,
       R"(resources.limits.cpu is not a Kubernetes quantity (like 500m, 0.5, 1.5Gi): "-1")"},
      {R"({"resources":{"limits":{"memory":"1e999"}}})", 400,
       R"(resources.limits.memory is not a Kubernetes quantity (like 500m, 0.5, 1.5Gi): "1e999")"},
      {R"({"resources":{"limits":{"memory":"10XB"}}})", 400,
       R"(resources.limits.memory is not a Kubernetes quantity (like 500m, 0.5, 1.5Gi): "10XB")"},
      {R"({"resources":{"requests":{"cpu":""}}})", 400,
       R"(resources.requests.cpu is not a Kubernetes quantity (like 500m, 0.5, 1.5Gi): "")"},
      {R"({"resources":{"requests":{"cpu":1}}})", 400, "resources.requests.cpu must be a text"},
      {R"({"resources":{"requests":{"cpu":"1"}}})", 400,
       "resources.requests.cpu (1) is above resources.limits.cpu (200m)"},
      {R"({"resources":{"limits":{"cpu":"4.5"}}})", 400,
       "resources.limits.cpu (4.5) is above MAX_APP_CPU (4)"},
      {R"({"resources":{"limits":{"memory":"9Gi"}}})", 400,
       "resources.limits.memory (9Gi) is above MAX_APP_MEMORY (8Gi)"},
      {R"({"health":{"path":"healthz"}})", 400, "health path must start with \"/\""},
      {R"({"health":{"path":"/a b"}})", 400,
       "health path must hold no spaces or control characters"},
      {R"({"health":{"path":"/a\nb"}})", 400,
       "health path must hold no spaces or control characters"},
      {R"({"health":{"port":0}})", 400, "health.port must be an integer from 1 to 65535"},
      {R"({"health":{"period":0}})", 400, "health.period must be an integer from 1 to 3600"},
      {R"({"health":7})", 400, "health must be an object or null"},
      {R"({"domains":"a.example.com"})", 400, "domains must be an array of host names"},
      {R"({"domains":["10.0.0.1"]})", 400,
       "domain 10.0.0.1 is not a valid host name: an IP address"},
      {R"({"domains":["a.example.com."]})", 400,
       "domain a.example.com. is not a valid host name: trailing dot"},
      {R"({"domains":[")" + std::string(64, 'a') + R"(.com"]})", 400,
       "domain " + std::string(64, 'a') +
           ".com is not a valid host name: a label is longer than 63 bytes"},
      {R"({"domains":[")" + label63 + "." + label63 + "." + label63 + "." + label63 + R"(.com"]})",
       400,
       "domain " + label63 + "." + label63 + "." + label63 + "." + label63 +
           ".com is not a valid host name: longer than 253 bytes"},
      {R"({"domains":["*.example.com"]})", 400,
       "domain *.example.com is not a valid host name: wildcards need ALLOW_WILDCARD_DOMAINS=on"},
      {R"({"domains":["a.example.com","A.example.com"]})", 400,
       "domain a.example.com is listed twice"},
      {R"({"domains":["a1","a2","a3","a4","a5","a6","a7","a8","a9","a10","a11"]})", 400,
       "domains holds at most 10 names"},
      {R"({"domains":["repo-1.apps.example.net"]})", 409,
       "domain repo-1.apps.example.net is used by another app"},
      {R"({"domains":["apps.example.net"]})", 409,
       "domain apps.example.net is used by another app"},
      {R"({"tls":true})", 400,
       "tls needs a certificate issuer: set TLS_CLUSTER_ISSUER on the server"},
      {R"({"tls":"on"})", 400, "tls must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply r = patch(id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.message + "\n");
    EXPECT_EQ(stored(id), before);
  }
  // Quantities Kubernetes takes, and the server's switches.
  EXPECT_EQ(patch(id, R"({"resources":{"requests":{"cpu":"0.5","memory":"1.5Gi"},)"
                      R"("limits":{"cpu":"500m","memory":"2Gi"}}})")
                .status,
            200u);
  // Switched on only now, because the table expects the wildcard and tls bodies to be refused. The
  // new values reach the handler at once, as it reads them from services_ on each call.
  services_->app_limits.allow_wildcard_domains = true;
  services_->app_limits.tls_issuer = "letsencrypt";
  EXPECT_EQ(patch(id, R"({"domains":["*.example.com"],"tls":true})").status, 200u);
  EXPECT_TRUE(stored(id).tls);
}

TEST_F(AppSettingsRoutesTest, DomainsBelongToOneAppUntilItIsDeleted) {
  const std::int64_t a = repo();
  const std::int64_t b = repo();
  ASSERT_EQ(patch(a, R"({"domains":["shop.example.com"]})").status, 200u);
  // The conflict sits behind a valid count and a free name, so the test shows that neither is
  // stored when the other name is refused.
  Reply r = patch(b, R"({"replicas":4,"domains":["other.example.com","shop.example.com"]})");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "domain shop.example.com is used by another app\n");
  EXPECT_EQ(stored(b), model::AppSettings{});
  // Deleted, its names are free; its settings can no longer change.
  model::Repo gone = database_->Repos().Get(a).value();
  // Setting the status on the record is enough to free the name; the settings of a are not cleared
  // first.
  gone.status = "deleted";
  ASSERT_TRUE(database_->Repos().Update(gone));
  EXPECT_EQ(patch(b, R"({"domains":["shop.example.com"]})").status, 200u);
  // Names no domain, so the 409 comes from the deleted status and not from the name b holds now.
  r = patch(a, R"({"replicas":2})");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "repository is deleted\n");
}

TEST_F(AppSettingsRoutesTest, TenantsSeeTheirOwnRecordsOnly) {
  const std::int64_t id = repo("deployed", "alice");
  EXPECT_EQ(patch(id, R"({"replicas":2})", "alice").status, 200u);
  // Reading and writing must give bob the same answer, with the text of a record that does not
  // exist. Both calls run before the loop checks the first reply.
  for (const Reply& r : {patch(id, R"({"replicas":5})", "bob"),
                         getSettings(*services_, Call{.id = id, .user = "bob"})}) {
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "failed to get repo: sql: no rows in result set\n");
  }
  EXPECT_EQ(stored(id).replicas, 2);
  EXPECT_EQ(getSettings(*services_, Call{.id = 987654}).status, 404u);
}

TEST_F(AppSettingsRoutesTest, ChangesPublishAndAskTheClusterForWhatTheyNeed) {
  // Subscribed before the first change, so no event is missed and the count at the end is exact.
  auto sub = bus_->Subscribe({});
  const std::int64_t id = repo();
  // Without the lifecycle setting the next deployment carries the change: no action.
  ASSERT_EQ(patch(id, R"({"replicas":2})").status, 200u);
  EXPECT_EQ(action(id), std::nullopt);
  auto event = sub->TryPop();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->type, "settings_updated");
  EXPECT_EQ((*event)->repo_id, id);
  EXPECT_TRUE((*event)->data.contains("repo"));

  services_->actions.on = true;
  // The stored count is already 2, so wanted equals before and no work is requested, yet the event
  // is published and counted below.
  ASSERT_EQ(patch(id, R"({"replicas":2})").status, 200u);  // no change: nothing to do
  EXPECT_EQ(action(id), std::nullopt);
  ASSERT_EQ(patch(id, R"({"replicas":3})").status, 200u);
  EXPECT_EQ(action(id)->kind, "scale");
  ASSERT_EQ(scaleRepo(*services_, Call{.id = id, .body = R"({"replicas":4})"}).status, 200u);
  EXPECT_EQ(action(id)->kind, "scale");
  EXPECT_EQ(stored(id).replicas, 4);
  // 512Mi changes more than the count, so store() asks for an apply, which takes the place of the
  // recorded scale.
  ASSERT_EQ(patch(id, R"({"resources":{"limits":{"memory":"512Mi"}}})").status, 200u);
  EXPECT_EQ(action(id)->kind, "apply");
  // A scale request on top of a recorded apply must not downgrade it, or the memory limit would be
  // left out of the work.
  ASSERT_EQ(scaleRepo(*services_, Call{.id = id, .body = R"({"replicas":1})"}).status, 200u);
  EXPECT_EQ(action(id)->kind, "apply");  // the apply scales too
  // The first event was popped above. The five left are the unchanged patch, the patch to 3, the
  // scale to 4, the memory patch and the scale to 1.
  int published = 0;
  while (std::optional<events::EventPtr> e = sub->TryPop()) {
    EXPECT_EQ((*e)->type, "settings_updated");
    ++published;
  }
  EXPECT_EQ(published, 5);
  // A stopped app keeps its count for its restart.
  const std::int64_t stopped = repo("stopped");
  const Reply r = scaleRepo(*services_, Call{.id = stopped, .body = R"({"replicas":3})"});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(stored(stopped).replicas, 3);
  // The stopped record has its count stored but is not due, and the several requests for the first
  // record give a single entry.
  EXPECT_TRUE(database_->AppSettings().Due(model::Time::Now()).value() ==
              std::vector<std::int64_t>{id});
  const Reply bad = scaleRepo(*services_, Call{.id = stopped, .body = R"({"replicas":1,"x":1})"});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "unknown setting x\n");
  // An object without the key parses, and then fails on the missing count; no default is taken.
  EXPECT_EQ(scaleRepo(*services_, Call{.id = stopped, .body = "{}"}).body, "replicas is missing\n");
}

}  // namespace
}  // namespace korvane::api
