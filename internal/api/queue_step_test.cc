// The step a running job of this process reached, in its record's queue reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "internal/api/http.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "internal/worker/step_board.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

using namespace testutil;

TEST(QueueStepTest, ARunningJobsStepIsNamedOnlyWhileItRunsHere) {
  const logging::Capture quiet{[](std::string_view) {}};
  const std::string dir = testsupport::MakeTempDir();
  testsupport::ApplyMigrations(dir + "/korvane.db");
  std::unique_ptr<db::Database> database = db::Open(dir + "/korvane.db");
  std::unique_ptr<events::Bus> bus = events::NewBus();
  worker::StepBoard board;
  std::unique_ptr<HTTPServer> server = NewHTTPServer(*database, *bus, {});
  server->SetStepBoard(&board);
  std::thread thread([&] { (void)server->Start("127.0.0.1:0"); });
  ASSERT_TRUE(WaitFor([&] { return server->Port() != 0; }));

  model::Repo running{.repo_url = "https://h/a.git", .status = "deploying", .user_id = "u"};
  model::Repo waiting{.repo_url = "https://h/b.git", .status = "need_to_deploy", .user_id = "u"};
  ASSERT_TRUE(database->Repos().Create(running));
  ASSERT_TRUE(database->Repos().Create(waiting));
  const auto queue = [&](std::int64_t id) {
    return Do(server->Port(), "GET", "/api/repos/" + std::to_string(id) + "/queue").body;
  };
  const std::string before = queue(running.id);
  EXPECT_EQ(before.find("\"step\""), std::string::npos) << before;  // no step reached yet
  board.Set(running.id, "push");
  board.Set(waiting.id, "clone");  // a stale entry never names a step on a waiting record
  const std::string during = queue(running.id);
  EXPECT_TRUE(during.starts_with("{\"state\":\"running\",\"position\":null,\"instance\":null,"))
      << during;
  EXPECT_TRUE(during.ends_with(",\"step\":\"push\"}\n")) << during;
  EXPECT_EQ(queue(waiting.id).find("\"step\""), std::string::npos);
  board.Clear(running.id);
  EXPECT_EQ(queue(running.id), before);

  (void)server->Shutdown();
  thread.join();
}

}  // namespace
}  // namespace korvane::api
