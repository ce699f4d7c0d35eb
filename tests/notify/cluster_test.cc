// Two instances of the built service on one PostgreSQL database share the outbox: each
// event reaches the receiver once, whichever instance wrote it and whichever sent it.
#include "tests/scale/cluster.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "tests/support/pg_server.h"
#include "tests/support/receiver.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testsupport::Received;
using testsupport::Receiver;

TEST(NotifyClusterTest, TwoInstancesDeliverEachEventOnce) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().message;
  Receiver receiver(nullptr, 8);
  testsupport::TempDir root;
  scale::Cluster cluster(
      root.path(), (*server)->Conninfo(),
      {.instances = 2,
       .max_workers = 2,
       .env = {
           {"NOTIFY_URLS", receiver.URL()}, {"NOTIFY_SECRET", "k"}, {"NOTIFY_RETRY_MS", "100"}}});
  ASSERT_TRUE(cluster.StartAll());
  constexpr int kRepos = 12;
  for (int n = 0; n < kRepos; ++n) {
    auto r = testsupport::Request(cluster.Port(n % 2), "POST", "/api/repos",
                                  scale::RegistrationBody("notify", n));
    ASSERT_TRUE(r && r->status == 201);
  }
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return scale::CountDeployed(cluster.Port(0)) == kRepos; }, 60s))
      << cluster.Logs();
  // repo_created, deploy_started, deploy_success of each.
  ASSERT_TRUE(receiver.WaitFor(3 * kRepos, 30s)) << receiver.Requests().size();
  std::this_thread::sleep_for(1s);  // a second sending of any of them would be in by now
  std::map<std::string, int> count;
  for (const Received& r : receiver.Requests()) ++count[r.headers.at("x-korvane-delivery")];
  EXPECT_EQ(count.size(), static_cast<std::size_t>(3 * kRepos));
  for (const auto& [delivery, n] : count) EXPECT_EQ(n, 1) << delivery;
}

}  // namespace
}  // namespace korvane
