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

// Runs a server on a fresh database with one running and one waiting record, and plays the
// worker's part by setting and clearing the step board itself. The replies before, during and
// after are then compared.
TEST(QueueStepTest, ARunningJobsStepIsNamedOnlyWhileItRunsHere) {
  const logging::Capture quiet{[](std::string_view) {}};
  const std::string dir = testsupport::MakeTempDir();
  testsupport::ApplyMigrations(dir + "/korvane.db");
  std::unique_ptr<db::Database> database = db::Open(dir + "/korvane.db");
  std::unique_ptr<events::Bus> bus = events::NewBus();
  worker::StepBoard board;
  std::unique_ptr<HTTPServer> server = NewHTTPServer(*database, *bus, {});
  // Set before the server thread starts, so no request is answered without the board.
  server->SetStepBoard(&board);
  // Port 0 lets the system pick a free port, and Start gets its own thread so that the test can go
  // on to send requests.
  std::thread thread([&] { (void)server->Start("127.0.0.1:0"); });
  ASSERT_TRUE(WaitFor([&] { return server->Port() != 0; }));

  // The status decides the state in the queue: deploying is listed as running, need_to_deploy as
  // waiting.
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
  // The step is the last key of the object, and the newline after it is part of the reply's body.
  EXPECT_TRUE(during.ends_with(",\"step\":\"push\"}\n")) << during;
  EXPECT_EQ(queue(waiting.id).find("\"step\""), std::string::npos);
  board.Clear(running.id);
  // Comparing whole bodies also checks that the since time stayed the same while the step came and
  // went.
  EXPECT_EQ(queue(running.id), before);

  (void)server->Shutdown();
  // Shutdown comes first because join waits for Start to return; destroying a thread that is still
  // joinable would terminate the process.
  thread.join();
}

// A preview's job is listed under its repository with its name, and is no place of the
// repository's own.
TEST(QueueStepTest, APreviewsJobIsListedWithItsNameAndIsNotItsRepositorysPlace) {
  const logging::Capture quiet{[](std::string_view) {}};
  const std::string dir = testsupport::MakeTempDir();
  testsupport::ApplyMigrations(dir + "/korvane.db");
  std::unique_ptr<db::Database> database = db::Open(dir + "/korvane.db");
  std::unique_ptr<events::Bus> bus = events::NewBus();
  std::unique_ptr<HTTPServer> server = NewHTTPServer(*database, *bus, {});
  std::thread thread([&] { (void)server->Start("127.0.0.1:0"); });
  ASSERT_TRUE(WaitFor([&] { return server->Port() != 0; }));

  // Already deployed, so it has no job of its own and only its preview puts an entry under this
  // id.
  model::Repo deployed{.repo_url = "https://h/a.git", .status = "deployed", .user_id = "u"};
  model::Repo waiting{.repo_url = "https://h/b.git", .status = "need_to_deploy", .user_id = "u"};
  ASSERT_TRUE(database->Repos().Create(deployed));
  ASSERT_TRUE(database->Repos().Create(waiting));
  db::Preview preview{.repo_id = deployed.id, .name = "pr-1", .ref = "main"};
  ASSERT_TRUE(database->Previews().Create(preview, model::Time::Now()));
  const auto get = [&](const std::string& path) { return Do(server->Port(), "GET", path).body; };

  const std::string all = get("/api/queue");
  const std::string record =
      "{\"repo_id\":" + std::to_string(waiting.id) +
      ",\"repo_url\":\"https://h/b.git\",\"user_id\":\"u\",\"kind\":\"build\"";
  // Ends before the since value, which depends on the clock.
  const std::string of_preview =
      "{\"repo_id\":" + std::to_string(deployed.id) +
      ",\"repo_url\":\"https://h/a.git\",\"user_id\":\"u\",\"preview\":"
      "\"pr-1\",\"kind\":\"build\",\"state\":\"waiting\",\"instance\":null,";
  EXPECT_TRUE(all.starts_with("[" + record)) << all;
  // The leading brace and comma require the preview's entry to come after another one in the
  // array.
  EXPECT_NE(all.find("}," + of_preview), std::string::npos) << all;
  EXPECT_EQ(get("/api/repos/" + std::to_string(deployed.id) + "/queue"),
            "{\"state\":\"none\",\"position\":null,\"instance\":null,\"since\":null}\n");
  // This is the only waiting job that is not a preview's, so the count is 1 when the walk reaches
  // it.
  EXPECT_TRUE(get("/api/repos/" + std::to_string(waiting.id) + "/queue")
                  .starts_with("{\"state\":\"waiting\",\"position\":1,"));

  (void)server->Shutdown();
  thread.join();
}

}  // namespace
}  // namespace korvane::api
