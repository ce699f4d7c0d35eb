// HTTPServer::OnListening: the hook the service-manager notification hangs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/api/http.h"
#include "tests/support/api_test_util.h"

namespace korvane::api {
namespace {

// Runs once, on Start's thread, with the port already taking connections.
TEST(OnListeningTest, RunsOnceWhenThePortTakesConnections) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::ApplyMigrations(dir + "/korvane.db");
  std::unique_ptr<db::Database> database = db::Open(dir + "/korvane.db");
  std::unique_ptr<events::Bus> bus = events::NewBus();
  std::unique_ptr<HTTPServer> server = NewHTTPServer(*database, *bus);
  std::atomic<int> calls{0};
  std::atomic<int> connect_fd{-2};
  std::thread::id hook_thread;
  server->OnListening([&] {
    hook_thread = std::this_thread::get_id();
    connect_fd = testsupport::ConnectLoopback(server->Port());
    ++calls;
  });
  std::thread::id start_thread;
  std::thread t([&] {
    start_thread = std::this_thread::get_id();
    (void)server->Start("127.0.0.1:0");
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return calls.load() == 1; }));
  EXPECT_GE(connect_fd.load(), 0);
  EXPECT_EQ(testutil::Do(server->Port(), "GET", "/health").status, 200);
  EXPECT_TRUE(server->Shutdown());
  t.join();
  EXPECT_EQ(hook_thread, start_thread);
  EXPECT_EQ(calls.load(), 1);
  if (connect_fd >= 0) ::close(connect_fd);
}

// Not at all when listening fails.
TEST(OnListeningTest, NotRunWhenListeningFails) {
  testutil::TestServer taken;
  const std::string dir = testsupport::MakeTempDir();
  testsupport::ApplyMigrations(dir + "/korvane.db");
  std::unique_ptr<db::Database> database = db::Open(dir + "/korvane.db");
  std::unique_ptr<events::Bus> bus = events::NewBus();
  std::unique_ptr<HTTPServer> server = NewHTTPServer(*database, *bus);
  bool called = false;
  server->OnListening([&] { called = true; });
  const model::Status s = server->Start("127.0.0.1:" + std::to_string(taken.port()));
  EXPECT_FALSE(s);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace korvane::api
