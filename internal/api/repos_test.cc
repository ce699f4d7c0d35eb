/*
 * Sends HTTP requests to a TestServer and checks status, headers and exact body bytes, then looks
 * at what a request leaves behind: the row in the store and the event on the bus. A test that
 * checks events subscribes before its first request and empties the queue as it goes, so a later
 * TryPop tells whether the latest requests published anything. Replies end in a newline, which is
 * cut off before a body is compared with an event. The large-list test also takes the turn of the
 * server's gate itself, to hold requests back at will.
 */
#include "internal/api/repos.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/list_gate.h"
#include "internal/model/repo.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;
namespace json = boost::json;

// Gives 0 for a body that is no JSON object or has no "id", so an error reply shows up as a failed
// check on the id.
std::int64_t idOf(const Response& res) {
  json::error_code ec;
  json::value v = json::parse(res.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("id")) return 0;
  return v.as_object().at("id").to_number<std::int64_t>(ec);
}

// The text under `key`, or "<missing>".
std::string text(const json::object& o, std::string_view key) {
  // A key that is there but holds null also yields "<missing>", which is why null fields are
  // checked with is_null().
  const json::value* v = o.if_contains(key);
  return (v && v->is_string()) ? std::string(v->as_string()) : "<missing>";
}

json::object objectOf(const std::string& body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  return (!ec && v.is_object()) ? v.as_object() : json::object();
}

// The steps build on one another: the record created first is then listed, deployed, deleted
// twice, stopped and restarted, and each change made over HTTP must put exactly one event in the
// queue.
TEST(RepoEndpointsTest, LifecycleOfOneRecord) {
  TestServer s;
  std::stop_source stop;
  events::SubscriptionPtr sub = s.bus->Subscribe(stop.get_token());

  Response empty = Do(s.port(), "GET", "/api/repos");
  EXPECT_EQ(empty.status, 200);
  // A list without records is encoded as null, not as [].
  EXPECT_EQ(empty.body, "null\n");
  EXPECT_EQ(empty.Get("content-type"), "application/json");

  Response created = Do(s.port(), "POST", "/api/repos",
                        R"({"repo_url":"https://h/a<b>&.git","user_id":"u1","type":"nodejs"})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.Get("content-type"), "application/json");
  const std::int64_t id = idOf(created);
  ASSERT_GT(id, 0);
  json::object rec = objectOf(created.body);
  EXPECT_EQ(text(rec, "status"), "need_to_deploy");
  EXPECT_EQ(text(rec, "repo_url"), "https://h/a<b>&.git");
  EXPECT_NE(created.body.find("\\u003cb\\u003e\\u0026"), std::string::npos);  // HTML-safe
  EXPECT_TRUE(rec.at("image_tag").is_null());
  EXPECT_TRUE(rec.at("last_error").is_null());
  EXPECT_EQ(text(rec, "created_at"), text(rec, "updated_at"));
  std::optional<events::EventPtr> ev = sub->TryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, events::kRepoCreated);
  EXPECT_EQ((*ev)->repo_id, id);
  // The body is the record plus "\n"; without its last byte it must equal, byte for byte, the
  // value under "repo" in the event.
  EXPECT_EQ(events::DataJSON((*ev)->data),
            "{\"repo\":" + created.body.substr(0, created.body.size() - 1) + "}");
  EXPECT_FALSE(sub->TryPop());

  const std::string path = "/api/repos/" + std::to_string(id);
  EXPECT_EQ(Do(s.port(), "GET", path).body, created.body);
  // The id may carry a sign: "+5" in the path is record 5, since a plus is a blank only in
  // queries.
  EXPECT_EQ(Do(s.port(), "GET", "/api/repos/+" + std::to_string(id)).body, created.body);
  EXPECT_EQ(Do(s.port(), "GET", "/api/repos?user_id=u1").body,
            "[" + created.body.substr(0, created.body.size() - 1) + "]\n");
  // An empty user_id counts as no filter, and this record is still to be deployed, so it is not
  // listed.
  EXPECT_EQ(Do(s.port(), "GET", "/api/repos?user_id=").body, "null\n");  // only deployed ones
  EXPECT_EQ(Do(s.port(), "GET", "/api/repos?user_id=other").body, "null\n");

  // Deployed records are listed without the filter.
  model::Result<model::Repo> stored = s.store().Get(id);
  ASSERT_TRUE(stored);
  // Written straight to the store, so no event stands behind this change; the next one popped
  // below belongs to the deletion.
  stored->status = model::kStatusDeployed;
  ASSERT_TRUE(s.store().Update(*stored));
  const std::string listed = Do(s.port(), "GET", "/api/repos").body;
  EXPECT_EQ(listed.front(), '[');
  // The list reads "[{...}]\n": starting at 1 and taking size - 3 characters drops "[" in front
  // and "]\n" behind.
  EXPECT_EQ(text(objectOf(listed.substr(1, listed.size() - 3)), "status"), "deployed");

  // The second round finds the record already deleted, yet answers 204 and publishes again.
  for (int round = 0; round < 2; ++round) {  // deleting twice works twice
    Response del = Do(s.port(), "DELETE", path);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
    EXPECT_FALSE(del.Has("content-type"));
    EXPECT_FALSE(del.Has("content-length"));
    ev = sub->TryPop();
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)->type, events::kRepoDeleted);
  }
  EXPECT_EQ(Do(s.port(), "GET", "/api/repos").body, "null\n");
  EXPECT_EQ(text(objectOf(Do(s.port(), "GET", path).body), "status"), "deleted");
  EXPECT_NE(Do(s.port(), "GET", "/api/repos?user_id=u1").body.find("\"status\":\"deleted\""),
            std::string::npos);

  struct Step {
    std::string action, status;
  };
  // The record has the status "deleted" when this loop starts; both commands must still go
  // through.
  for (const Step& step : {Step{"stop", "stopped"}, Step{"restart", "restarting"}}) {
    SCOPED_TRACE(step.action);
    Response res = Do(s.port(), "POST", path + "/" + step.action);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Get("content-type"), "application/json");
    json::object changed = objectOf(res.body);
    EXPECT_EQ(text(changed, "status"), step.status);
    EXPECT_EQ(text(changed, "created_at"), text(rec, "created_at"));
    ev = sub->TryPop();
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)->type, events::kRepoUpdated);
    EXPECT_EQ(events::DataJSON((*ev)->data),
              "{\"repo\":" + res.body.substr(0, res.body.size() - 1) + "}");
  }

  Response missing = Do(s.port(), "GET", "/api/repos/12345");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "failed to get repo: sql: no rows in result set\n");
  for (const std::string m : {"DELETE", "POST"}) {
    Response r = Do(s.port(), m, m == "POST" ? "/api/repos/12345/stop" : "/api/repos/12345");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, missing.body);
  }
  EXPECT_FALSE(sub->TryPop());  // failures publish nothing
}

// Store failures reach the client as 500 with the store's text, and publish nothing.
TEST(RepoEndpointsTest, StoreFailures) {
  TestServer s;
  std::stop_source stop;
  events::SubscriptionPtr sub = s.bus->Subscribe(stop.get_token());
  // Must come before the triggers, which would refuse the insert.
  Response created = Do(s.port(), "POST", "/api/repos", R"({"user_id":"u"})");
  ASSERT_EQ(created.status, 201);
  // Takes the creation event out, so that the check further down sees only what the failing
  // requests publish.
  ASSERT_TRUE(sub->TryPop());
  const std::string path = "/api/repos/" + std::to_string(idOf(created));

  // The triggers abort writes but leave reads working, so the requests find their record and fail
  // only at the write. Deleting fails the same way, as it updates the row instead of removing it.
  ASSERT_TRUE(s.database->ExecBatch(
      "CREATE TRIGGER no_update BEFORE UPDATE ON repos BEGIN SELECT RAISE(ABORT, 'frozen'); END;"
      "CREATE TRIGGER no_insert BEFORE INSERT ON repos BEGIN SELECT RAISE(ABORT, 'full'); END;"));
  for (const std::string action : {"/stop", "/restart", ""}) {
    Response r = Do(s.port(), action.empty() ? "DELETE" : "POST", path + action);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.rfind("failed to update repo: ", 0), 0u) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  }
  Response insert = Do(s.port(), "POST", "/api/repos", "{}");
  EXPECT_EQ(insert.status, 500);
  EXPECT_EQ(insert.body.rfind("failed to create repo: ", 0), 0u) << insert.body;
  EXPECT_FALSE(sub->TryPop());

  ASSERT_TRUE(s.database->ExecBatch("DROP TABLE repos;"));
  Response list = Do(s.port(), "GET", "/api/repos");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body.rfind("failed to list repos by status: ", 0), 0u) << list.body;
  Response by_user = Do(s.port(), "GET", "/api/repos?user_id=u");
  EXPECT_EQ(by_user.status, 500);
  EXPECT_EQ(by_user.body.rfind("failed to list repos by user: ", 0), 0u) << by_user.body;
  // On SQLite a record that cannot be read answers 404 with the store's text, as a missing one.
  const std::pair<std::string, std::string> reads[] = {{"GET", path},
                                                       {"GET", path + "/deployments"},
                                                       {"GET", path + "/deployments/latest/log"},
                                                       {"POST", path + "/stop"},
                                                       {"DELETE", path}};
  for (const auto& [method, target] : reads) {
    Response r = Do(s.port(), method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(r.body, "failed to get repo: no such table: repos\n") << method << " " << target;
  }
}

// Lists past the gate's size are read with its turn and count against it until sent: a
// request waits while another holds the turn, then answers the same bytes (or the store's
// 500); what a reply counted is given back whether it was read to the end or dropped.
TEST(RepoEndpointsTest, LargeListsTakeTheGateTurn) {
  TestServer s;
  // The same gate the server's list requests go through; taking its turn here blocks them.
  ListGate& gate = LargeLists();
  // The oldest record comes last in the list; it is the one spoilt below.
  for (int i = 0; i < 4; ++i) {
    // Four texts of 600 KiB make a list of more than 2.3 MiB. Each is filled with its own letter,
    // a to d, so records in the wrong order would change the bytes.
    model::Repo r{.repo_url = "https://h/" + std::string(600 * 1024, 'a' + i),
                  .status = "deployed",
                  .user_id = "big"};
    ASSERT_TRUE(s.store().Create(r));
  }
  model::Result<std::vector<model::Repo>> all = s.store().ListByUser("big");
  ASSERT_TRUE(all);
  const std::string want = model::ToJSON(*all) + "\n";

  // The waiting lists are answered one after another: each waits for its reply as long as
  // a slow (sanitized) build needs for all of them.
  auto list = [&] {
    // std::launch::async gives each request its own thread and connection, so many can wait at a
    // time. The predicate parses what has arrived so far and is true once ParseResponse reports a
    // complete response.
    return std::async(std::launch::async, [&] {
      RawConn conn(s.port());
      conn.Send(Request("GET", "/api/repos?user_id=big"));
      Response res;
      std::size_t used = 0;
      conn.ReadUntil([&](const std::string& d) { return (used = ParseResponse(d, res)) > 0; },
                     120s);
      return res;
    });
  };
  {
    SCOPED_TRACE("turn free");
    Response r = list().get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("content-length"), std::to_string(want.size()));
    EXPECT_TRUE(r.body == want) << r.body.size() << " bytes, want " << want.size();
    // The count is given back when the reply has been sent, which may be a moment after the client
    // has read it, so this polls instead of checking once.
    EXPECT_TRUE(WaitFor([&] { return gate.Held() == 0; }));
    // The unfiltered list takes the same path.
    EXPECT_TRUE(Do(s.port(), "GET", "/api/repos").body == want);
  }
  {
    SCOPED_TRACE("turn held");
    // With the turn taken here, no large list can go on until Loaded(0) below.
    ASSERT_TRUE(gate.TryTake());
    // More waiting lists than the read pool has threads: they wait without one, so a read
    // of one record is answered meanwhile.
    std::vector<std::future<Response>> waiting;
    // With 8 hardware threads this is 18 requests; the + 2 leaves two even if
    // hardware_concurrency() reports 0.
    for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; ++i) {
      waiting.push_back(list());
    }
    // The order of the checks matters: the last request is seen waiting, then one record is read,
    // and then the first request is still waiting, so the read was answered while the lists were
    // held back.
    EXPECT_EQ(waiting.back().wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(Do(s.port(), "GET", "/api/repos/" + std::to_string(all->front().id)).status, 200);
    EXPECT_EQ(waiting.front().wait_for(0ms), std::future_status::timeout);
    gate.Loaded(0);
    for (std::future<Response>& w : waiting) {
      Response r = w.get();
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == want);
    }
    EXPECT_TRUE(WaitFor([&] { return gate.Held() == 0; }));
  }
  {
    SCOPED_TRACE("client gone before the end");
    RawConn conn(s.port());
    ASSERT_TRUE(conn.Send(Request("GET", "/api/repos?user_id=big")));
    // Waiting for more than 100 bytes makes sure the reply has begun; closing then drops it with
    // most of its bytes unread.
    ASSERT_TRUE(conn.ReadUntil([](const std::string& d) { return d.size() > 100; }));
    conn.Close();
    EXPECT_TRUE(WaitFor([&] { return gate.Held() == 0; }));
  }
  // A blob in updated_at cannot be scanned. The row is the last of the list, so the read fails
  // only after the others were read.
  ASSERT_TRUE(s.database->ExecBatch("UPDATE repos SET updated_at = x'0102' WHERE id = " +
                                    std::to_string(all->back().id)));
  const std::string spoilt =
      "failed to scan repo row: sql: Scan error on column index 8, name \"updated_at\": "
      "cannot convert blob to a time\n";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "spoilt row, turn held" : "spoilt row");
    if (held) {
      ASSERT_TRUE(gate.TryTake());
    }
    std::future<Response> r = list();
    if (held) {
      EXPECT_EQ(r.wait_for(300ms), std::future_status::timeout);
      gate.Loaded(0);
    }
    Response got = r.get();
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, spoilt);
    EXPECT_TRUE(gate.TryTake());  // the failed read gave the turn back
    // Returns the turn just taken, or the next round would find it held.
    gate.Loaded(0);
  }
}

TEST(CreateRepoDecodingTest, Bodies) {
  TestServer s;
  // 10'000 arrays inside the outer object make 10'001 levels, exactly kMaxJSONDepth.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  struct Case {
    std::string name, body;
    int status;
    std::string repo_url{}, user_id{}, type{};
  };
  // Some literals are cut in two because a \x escape takes every hex digit after it: "\xFFb" would
  // be read as a single escape. The fields a case does not name stay empty and are compared as
  // such.
  const Case cases[] = {
      {"empty body", "", 400},
      {"blanks only", "  \n", 400},
      {"array", "[]", 400},
      {"string", "\"x\"", 400},
      {"number", "12", 400},
      {"number for type", R"({"type":1})", 400},
      {"object for repo_url", R"({"repo_url":{}})", 400},
      {"bool for user_id", R"({"user_id":true})", 400},
      {"unterminated", R"({"repo_url":"a")", 400},
      {"malformed", R"({"repo_url" "a"})", 400},
      {"empty object", "{}", 201},
      {"null", "null", 201},
      {"null then garbage", "nullx", 201},
      {"all three", R"({"repo_url":"u","user_id":"i","type":"python"})", 201, "u", "i", "python"},
      {"upper-case key", R"({"REPO_URL":"U"})", 201, "U"},
      {"mixed-case keys", R"({"User_Id":"i","tYpE":"t"})", 201, "", "i", "t"},
      {"long s folds to s",
       "{\"u\xC5\xBF"
       "er_id\":\"i\"}",
       201, "", "i"},
      {"last matching key wins", R"({"repo_url":"a","REPO_URL":"b","repo_url":"c"})", 201, "c"},
      {"exact after folded", R"({"Type":"x","type":"y"})", 201, "", "", "y"},
      {"null value leaves the field", R"({"type":"t","type":null,"user_id":null})", 201, "", "",
       "t"},
      {"other keys ignored", R"({"x":{"y":[1,2,{"z":true}]},"n":1.5e300,"type":"go"})", 201, "", "",
       "go"},
      {"trailing garbage", R"({"repo_url":"a"} not json at all {)", 201, "a"},
      {"second value ignored", R"({"repo_url":"a"}{"repo_url":"b"})", 201, "a"},
      {"deep nesting in an ignored key", "{\"x\":" + deep + ",\"repo_url\":\"deep\"}", 201, "deep"},
      {"a million brackets", std::string(1'000'000, '['), 400},
      {"invalid UTF-8",
       "{\"repo_url\":\"a\xFF"
       "b\xC3\"}",
       201,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"lone surrogates", R"({"repo_url":"\ud800x\udc00"})", 201, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"surrogate pair", R"({"repo_url":"\ud83d\ude00"})", 201, "\xF0\x9F\x98\x80"},
      {"escapes", R"({"repo_url":"a\"\\\/\n\u00e9"})", 201, "a\"\\/\n\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = Do(s.port(), "POST", "/api/repos", c.body);
    EXPECT_EQ(res.status, c.status);
    // The text is the same for each kind of bad body; the parser's message is not passed on.
    if (c.status == 400) {
      EXPECT_EQ(res.body, "Invalid JSON\n");
      continue;
    }
    model::Result<model::Repo> repo = s.store().Get(idOf(res));
    ASSERT_TRUE(repo) << res.body;
    EXPECT_EQ(repo->repo_url, c.repo_url);
    EXPECT_EQ(repo->user_id, c.user_id);
    EXPECT_EQ(repo->type, c.type);
    EXPECT_EQ(repo->status, model::kStatusNeedToDeploy);
  }
}

TEST(CreateRepoDecodingTest, NulBytesInTheTextsAreRefused) {
  TestServer s;
  std::stop_source stop;
  events::SubscriptionPtr sub = s.bus->Subscribe(stop.get_token());
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"repo_url":"/srv/x/base-1:latest\u0000","user_id":"u","type":"x"})", 400,
       "repo_url must not contain a NUL byte\n"},
      {R"({"REPO_URL":"\u0000"})", 400, "repo_url must not contain a NUL byte\n"},
      {R"({"repo_url":"u","user_id":"a\u0000b"})", 400, "user_id must not contain a NUL byte\n"},
      {R"({"type":"nodejs\u0000"})", 400, "type must not contain a NUL byte\n"},
      // Only the three texts are looked at.
      {R"({"repo_url":"u","other":"\u0000","user_id":"nul-free"})", 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Response res = Do(s.port(), "POST", "/api/repos", c.body);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(res.body, c.reply);
      EXPECT_FALSE(sub->TryPop()) << "nothing is published for a refused registration";
    } else {
      EXPECT_TRUE(sub->TryPop());
    }
  }
  // The accepted case belongs to another user, so it cannot appear in this list.
  model::Result<std::vector<model::Repo>> stored = s.store().ListByUser("u");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());  // none of the refused ones was stored
}

TEST(QueryValueTest, FirstDecodedValue) {
  EXPECT_EQ(queryValue("user_id=a&user_id=b", "user_id"), "a");
  // Key and value are both decoded: %5F is "_", "+" a blank and %21 "!".
  EXPECT_EQ(queryValue("x=1&user%5Fid=a+b%21", "user_id"), "a b!");
  EXPECT_EQ(queryValue("user_id=%zz&user_id=ok", "user_id"), "ok");  // bad pair skipped
  EXPECT_EQ(queryValue("user_id;x=1&user_id=c", "user_id"), "c");
  EXPECT_EQ(queryValue("user_id", "user_id"), "");
  EXPECT_EQ(queryValue("", "user_id"), "");
}

}  // namespace
}  // namespace korvane::api
