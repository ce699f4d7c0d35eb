// Preview environments on PostgreSQL: the same store, claims and jobs as on SQLite, through
// the built service on a database of the test's own.
#include "tests/previews/fixture.h"
#include "tests/support/pg_server.h"

namespace korvane::reliability {
namespace {

TEST_F(PreviewServiceTest, OnPostgresAPullRequestIsDeployedAndTornDown) {
  conninfo_ = testsupport::FreshPgDatabase();
  ASSERT_FALSE(conninfo_.empty());
  fs::copy(testsupport::MigrationsDir() / "postgres", svc_.dir() / "migrations" / "postgres");
  start({{"INSTANCE_ID", "pg-one"}});
  std::optional<Reply> made =
      Request(svc_.port(), "POST", "/api/repos", R"({"repo_url":")" + url_ + R"(","user_id":"u"})");
  ASSERT_TRUE(made && made->status == 201);
  id_ = std::stoll(testsupport::Field(made->body, "id"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return svc_.Status(id_) == "deployed"; }, 30s));

  ASSERT_EQ(hook(pullRequest("opened", 7), "pg-d-1")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return field("pr-7", "status") == "deployed"; }, 30s))
      << preview("pr-7");
  EXPECT_EQ(field("pr-7", "commit"), shortOf("refs/pull/7/head"));
  EXPECT_EQ(hook(pullRequest("opened", 7), "pg-d-1")->body, "duplicate delivery\n");
  std::optional<Reply> history = Request(svc_.port(), "GET", base() + "/previews/pr-7/deployments");
  ASSERT_TRUE(history && history->status == 200);
  EXPECT_EQ(testsupport::Field(history->body.substr(1), "state"), "succeeded") << history->body;

  ASSERT_EQ(hook(pullRequest("closed", 7), "pg-d-2")->status, 202);
  ASSERT_TRUE(testsupport::WaitFor([&] { return preview("pr-7").empty(); }, 30s));
  EXPECT_EQ(calls("kubectl", "delete "), std::vector<std::string>{deleteCall("pr-7")});
  EXPECT_FALSE(fs::exists(cloneDir("pr-7")));
}

}  // namespace
}  // namespace korvane::reliability
