// SIGKILL while a PATCH of an app's variables is being written: after the restart the app has
// all of the change or none of it, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/reliability/harness.h"
#include "tests/support/pg_server.h"

namespace korvane::reliability {
namespace {

namespace json = boost::json;
using Variables = std::map<std::string, std::string>;  // name -> value, or "secret"

// Half plain, half secret; `tag` in every plain value.
std::string patchBody(int round, const Variables& before) {
  json::object set;
  json::array unset;
  int i = 0;
  for (const auto& [name, value] : before) {
    // Every other name goes; the rest get new values; and as many new names come.
    if (i++ % 2 == 0) {
      unset.emplace_back(name);
    } else {
      json::object v;
      v["value"] = "r" + std::to_string(round) + "-" + name;
      set[name] = std::move(v);
    }
  }
  for (int n = 0; n < 250; ++n) {
    const std::string name = "R" + std::to_string(round) + "_" + std::to_string(n);
    json::object v;
    v["value"] = "s3cret-" + name;
    v["secret"] = n % 2 == 0;
    set[name] = std::move(v);
  }
  json::object body;
  body["set"] = std::move(set);
  body["unset"] = std::move(unset);
  return json::serialize(body);
}

// What the patch leaves, as GET shows it.
Variables applied(int round, const Variables& before) {
  Variables after;
  int i = 0;
  for (const auto& [name, value] : before) {
    if (i++ % 2 == 1) after[name] = "r" + std::to_string(round) + "-" + name;
  }
  for (int n = 0; n < 250; ++n) {
    const std::string name = "R" + std::to_string(round) + "_" + std::to_string(n);
    after[name] = n % 2 == 0 ? "secret" : "s3cret-" + name;
  }
  return after;
}

std::optional<Variables> listed(int port, std::int64_t id) {
  std::optional<Reply> r = Request(port, "GET", "/api/repos/" + std::to_string(id) + "/env");
  if (!r || r->status != 200) return std::nullopt;
  Variables out;
  const json::value parsed = json::parse(r->body);
  for (const json::value& v : parsed.as_array()) {
    const json::object& o = v.as_object();
    out[std::string(o.at("name").as_string())] =
        o.at("secret").as_bool() ? "secret" : std::string(o.at("value").as_string());
  }
  return out;
}

class EnvKillTest : public ::testing::TestWithParam<bool> {};

TEST_P(EnvKillTest, APatchCutShortLeavesAllOrNone) {
  const bool postgres = GetParam();
  Service svc;
  StartOptions options{.env = {{"MAX_WORKERS", "0"}, {"WORK_DIR", svc.dir().string()}}};
  testsupport::WriteFile(svc.dir() / "secrets.key", std::string(64, 'c') + "\n", 0600);
  options.env["SECRETS_KEY_FILE"] = (svc.dir() / "secrets.key").string();
  if (postgres) {
    const std::string conninfo = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo.empty());
    options.env["DATABASE_URL"] = conninfo;
    std::filesystem::copy(testsupport::MigrationsDir() / "postgres",
                          svc.dir() / "migrations" / "postgres");
  }
  ASSERT_TRUE(svc.StartHealthy(options)) << svc.Log();
  std::optional<Reply> created =
      Request(svc.port(), "POST", "/api/repos", R"({"repo_url":"https://h/a.git","user_id":"u"})");
  ASSERT_TRUE(created && created->status == 201);
  const std::int64_t id = std::stoll(testsupport::Field(created->body, "id"));
  const std::string target = "/api/repos/" + std::to_string(id) + "/env";

  Variables state;  // empty: round 0 adds 250 to nothing
  int complete = 0;
  int none = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string body = patchBody(round, state);
    const Variables after = applied(round, state);
    std::thread patch([&] { (void)Request(svc.port(), "PATCH", target, body); });
    // From at once to after the write: the kill falls before, during or after the statement.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 1500));
    svc.Kill();
    patch.join();
    ASSERT_TRUE(svc.StartHealthy(options)) << svc.Log();
    std::optional<Variables> now = listed(svc.port(), id);
    ASSERT_TRUE(now.has_value());
    if (*now == after) {
      ++complete;
    } else {
      EXPECT_EQ(*now, state) << "a part of the change was kept";
      ++none;
    }
    state = *now;
  }
  // With the kill at once the PATCH never arrives; late enough it is done.
  std::cout << "patches kept whole: " << complete << ", lost whole: " << none << "\n";
}

INSTANTIATE_TEST_SUITE_P(Backends, EnvKillTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PostgreSQL" : "SQLite"; });

}  // namespace
}  // namespace korvane::reliability
