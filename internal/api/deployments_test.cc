#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/api/http.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "internal/model/time.h"
#include "internal/worker/job_log.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// A server over a migrated database whose handlers see `job_log`.
class DeploymentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ApplyMigrations(dir_ + "/korvane.db");
    database_ = db::Open(dir_ + "/korvane.db");
    bus_ = events::NewBus();
    server_ = NewHTTPServer(*database_, *bus_, {}, &job_log_);
    thread_ = std::thread([this] { (void)server_->Start("127.0.0.1:0"); });
    ASSERT_TRUE(WaitFor([this] { return server_->Port() != 0; }));
  }
  void TearDown() override {
    (void)server_->Shutdown();
    thread_.join();
  }

  std::int64_t repo() {
    model::Repo r{
        .repo_url = "https://h/a.git", .status = "deployed", .user_id = "u", .type = "go"};
    EXPECT_TRUE(database_->Repos().Create(r));
    return r.id;
  }
  db::Deployment open(std::int64_t repo_id) {
    db::Deployment d{.repo_id = repo_id};
    EXPECT_TRUE(store().Open(d));
    return d;
  }
  db::DeploymentStore& store() { return database_->Deployments(); }
  Response get(const std::string& target) { return Do(server_->Port(), "GET", target); }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<events::Bus> bus_;
  worker::JobLog job_log_;
  std::unique_ptr<HTTPServer> server_;
  std::thread thread_;
  logging::Capture quiet_{[](std::string_view) {}};
};

TEST_F(DeploymentsTest, ListIsNewestFirstInTheRecordsForms) {
  const std::int64_t id = repo();
  Response empty = get("/api/repos/" + std::to_string(id) + "/deployments");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Get("content-type"), "application/json");
  EXPECT_EQ(empty.body, "[]\n");

  db::Deployment first = open(id);
  first.state = "failed";
  first.error = "docker build failed: exit status 1";
  first.image_tag = "korvane/a-1:latest";
  first.log = "x\n";
  ASSERT_OK(store().Close(first));
  db::Deployment second = open(id);

  Response res = get("/api/repos/" + std::to_string(id) + "/deployments");
  EXPECT_EQ(res.status, 200);
  const std::string want =
      "[{\"number\":2,\"kind\":\"build\",\"state\":\"running\",\"note\":null,\"image_tag\":null,"
      "\"error\":null,\"started_at\":\"" +
      model::FormatRFC3339(second.started_at) +
      "\",\"finished_at\":null},"
      "{\"number\":1,\"kind\":\"build\",\"state\":\"failed\",\"note\":null,"
      "\"image_tag\":\"korvane/a-1:latest\",\"error\":\"docker build failed: exit status 1\","
      "\"started_at\":\"" +
      model::FormatRFC3339(first.started_at) + "\",\"finished_at\":\"" +
      model::FormatRFC3339(*first.finished_at) + "\"}]\n";
  EXPECT_EQ(res.body, want);
}

TEST_F(DeploymentsTest, ListNamesTheCommitWhereOneWasRecorded) {
  const std::int64_t id = repo();
  const db::Deployment first = open(id);
  const db::Deployment second = open(id);
  const db::Deployment third = open(id);
  const std::string hash = "89abcdef0123456789abcdef0123456789abcdef";
  ASSERT_OK(database_->Commits().Put(first.id, std::string(40, '1'), "first"));
  ASSERT_OK(database_->Commits().Put(third.id, hash, "Add \"<cart>\" & \xc3\xa9t\xc3\xa9"));
  Response res = get("/api/repos/" + std::to_string(id) + "/deployments");
  EXPECT_EQ(res.status, 200);
  const auto row = [&](const db::Deployment& d, const std::string& tail) {
    return "{\"number\":" + std::to_string(d.number) +
           ",\"kind\":\"build\",\"state\":\"running\",\"note\":null,\"image_tag\":null,"
           "\"error\":null,\"started_at\":\"" +
           model::FormatRFC3339(d.started_at) + "\",\"finished_at\":null" + tail + "}";
  };
  // The keys follow the others, only on rows that have a commit; the subject is escaped as
  // every text of the replies is.
  EXPECT_EQ(res.body,
            "[" +
                row(third, ",\"commit\":\"" + hash +
                               "\",\"subject\":\"Add \\\"\\u003ccart\\u003e\\\" \\u0026 "
                               "\xc3\xa9t\xc3\xa9\"") +
                "," + row(second, "") + "," +
                row(first, ",\"commit\":\"" + std::string(40, '1') + "\",\"subject\":\"first\"") +
                "]\n");
}

TEST_F(DeploymentsTest, LogsAndTheirErrors) {
  const std::int64_t id = repo();
  const std::string base = "/api/repos/" + std::to_string(id) + "/deployments/";
  const std::string missing = "failed to get repo: sql: no rows in result set\n";
  // Before any deployment.
  for (const std::string n : {"1", "latest"}) {
    Response res = get(base + n + "/log");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "deployment not found\n");
  }
  db::Deployment first = open(id);
  const std::string bytes = "2024-01-01T00:00:00Z stdout caf\xc3\xa9 \xff\xfe raw\n";
  first.state = "succeeded";
  first.log = bytes;
  ASSERT_OK(store().Close(first));

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {base + "1/log", 200, bytes},  // the bytes unchanged, no U+FFFD
      {base + "latest/log", 200, bytes},
      {base + "2/log", 404, "deployment not found\n"},
      {base + "0/log", 404, "deployment not found\n"},
      {base + "-1/log", 404, "deployment not found\n"},
      {base + "9223372036854775807/log", 404, "deployment not found\n"},
      {base + "x/log", 400, "Invalid deployment number\n"},
      {"/api/repos/999999/deployments/1/log", 404, missing},
      {"/api/repos/999999/deployments/latest/log", 404, missing},
      {"/api/repos/999999/deployments", 404, missing},
      {"/api/repos/abc/deployments", 400, "Invalid repo ID\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = get(c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Get("content-type"), kPlain);
    EXPECT_EQ(res.Get("x-content-type-options"), "nosniff");
  }
  // Other methods keep the dispatch's answers.
  EXPECT_EQ(Do(server_->Port(), "DELETE", base + "1/log").status, 405);
  EXPECT_EQ(Do(server_->Port(), "POST", base + "1/log").status, 400);
}

TEST_F(DeploymentsTest, RunningDeploymentShowsTheLinesSoFar) {
  const std::int64_t id = repo();
  const std::string latest = "/api/repos/" + std::to_string(id) + "/deployments/latest/log";
  // An earlier job's lines in memory do not belong to a row opened after it.
  model::Repo record{.id = id, .status = "deploying"};
  job_log_.Record(std::make_shared<const events::Event>(
      events::NewRepoEvent(record, events::EventType(events::kDeployStarted))));
  job_log_.Record(events::MakeLogEvent(id, "old line", "stream", "stdout"));
  db::Deployment d = open(id);
  EXPECT_EQ(get(latest).body, "");

  auto started = std::make_shared<const events::Event>(
      events::NewRepoEvent(record, events::EventType(events::kDeployStarted)));
  job_log_.Record(started);
  auto line = events::MakeLogEvent(id, "Step 1/3", "stream", "stdout");
  job_log_.Record(line);
  Response res = get(latest);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, model::FormatRFC3339(started->timestamp) + " status deploying\n" +
                          model::FormatRFC3339(line->timestamp) + " stdout Step 1/3\n");

  // Once closed, the stored text is what counts.
  d.state = "succeeded";
  d.log = "stored\n";
  ASSERT_OK(store().Close(d));
  EXPECT_EQ(get(latest).body, "stored\n");
}

// HEAD on the history and the log: the GET's status and header fields, no body; the
// connection goes on with the next reply.
TEST_F(DeploymentsTest, HeadGivesTheHeaderOfTheGet) {
  const std::int64_t id = repo();
  db::Deployment d = open(id);
  d.state = "succeeded";
  d.log = "line one\nline two\n";
  ASSERT_OK(store().Close(d));
  const std::string base = "/api/repos/" + std::to_string(id);
  for (const std::string& target : {base + "/deployments", base + "/deployments/latest/log",
                                    base + "/deployments/9/log", std::string("/metrics")}) {
    SCOPED_TRACE(target);
    const Response full = get(target);
    RawConn conn(server_->Port());
    conn.Send(Request("HEAD", target) + Request("GET", "/health"));
    const Response head = ReadResponse(conn, /*head_only=*/true);
    EXPECT_EQ(head.status, full.status);
    EXPECT_EQ(head.Get("content-type"), full.Get("content-type"));
    if (target != "/metrics") {  // the counters move between the two requests
      EXPECT_EQ(head.Get("content-length"), std::to_string(full.body.size()));
    }
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(ReadResponse(conn).body, "{\"status\":\"ok\"}\n");
  }
  EXPECT_EQ(Do(server_->Port(), "HEAD", base).status, 405);
  EXPECT_EQ(Do(server_->Port(), "HEAD", "/api/repos").status, 405);
}

}  // namespace
}  // namespace korvane::api
