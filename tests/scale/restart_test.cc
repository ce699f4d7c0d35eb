// PostgreSQL restarted while three instances take registrations: what was acknowledged is
// stored, the instances reconnect on their own, and once the server is back every request
// succeeds again and every instance hears of every change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/reliability/harness.h"
#include "tests/scale/cluster.h"
#include "tests/support/pg_server.h"

namespace korvane::scale {
namespace {

using Clock = std::chrono::steady_clock;

struct Reply {
  Clock::time_point sent;
  int instance = 0;
  int status = 0;  // 0: no reply
  std::string body{};
};

TEST(ScaleRestartTest, DatabaseRestartUnderLoadLosesNothingAcknowledged) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  Cluster cluster(root.path(), (*server)->Conninfo(),
                  {.instances = 3, .max_workers = 3, .build_seconds = "0"});
  ASSERT_TRUE(cluster.StartAll());
  std::vector<std::unique_ptr<EventStream>> bus;
  for (int i = 0; i < cluster.size(); ++i) {
    bus.push_back(std::make_unique<EventStream>(cluster.Port(i), "/events"));
    ASSERT_TRUE(bus[i]->WaitOpen());
  }

  // Eight clients, each on one instance, registering about ten times a second each.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Reply> replies;
  std::vector<std::jthread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      const int instance = c % cluster.size();
      reliability::Client client(cluster.Port(instance), 10s);
      for (int seq = 0; !stop; ++seq) {
        Reply reply{.sent = Clock::now(), .instance = instance};
        if (auto r = client.Request("POST", "/api/repos",
                                    RegistrationBody("c" + std::to_string(c), seq))) {
          reply.status = r->status;
          reply.body = r->body;
        }
        {
          std::lock_guard lock(mu);
          replies.push_back(std::move(reply));
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  std::this_thread::sleep_for(2s);
  const Clock::time_point down = Clock::now();
  ASSERT_OK((*server)->Restart());
  const Clock::time_point back = Clock::now();
  std::this_thread::sleep_for(4s);
  stop = true;
  clients.clear();

  // Requests sent once the server was back all succeeded, on every instance.
  Acked acked;
  std::map<int, int> after_by_instance;
  std::map<int, int> errors_while_down;
  std::string first_down_error;
  std::vector<std::string> bad_after;
  for (const Reply& r : replies) {
    if (r.status == 201) {
      const std::int64_t id = std::stoll(testsupport::Field(r.body, "id"));
      EXPECT_TRUE(acked.emplace(id, r.body).second) << "id given twice: " << r.body;
    }
    if (r.sent >= back) {
      if (r.status == 201) {
        after_by_instance[r.instance]++;
      } else {
        bad_after.push_back(cluster.Name(r.instance) + ": " + std::to_string(r.status) + " " +
                            r.body);
      }
    } else if (r.status != 201) {
      if (errors_while_down.empty()) first_down_error = r.body;
      errors_while_down[r.status]++;
    }
  }
  EXPECT_TRUE(bad_after.empty()) << bad_after.size()
                                 << " requests failed after the server was back, first: "
                                 << (bad_after.empty() ? "" : bad_after[0]) << "\n"
                                 << cluster.Logs();
  for (int i = 0; i < cluster.size(); ++i) EXPECT_GT(after_by_instance[i], 0) << cluster.Name(i);

  // Every acknowledged registration reads back through another instance, with the fields it
  // was registered with (the workers change its status meanwhile).
  for (const auto& [id, body] : acked) {
    const int port = cluster.Port(static_cast<int>(id + 2) % cluster.size());
    const auto r = testsupport::Request(port, "GET", "/api/repos/" + std::to_string(id));
    ASSERT_TRUE(r.has_value()) << id;
    ASSERT_EQ(r->status, 200) << id << " " << r->body;
    for (const char* key : {"id", "repo_url", "user_id", "type", "created_at"}) {
      EXPECT_EQ(testsupport::Field(r->body, key), testsupport::Field(body, key)) << r->body;
    }
  }

  // One more registration per instance: every instance's /events stream, open since before
  // the restart, carries all three.
  std::vector<std::int64_t> late;
  for (int i = 0; i < cluster.size(); ++i) {
    const auto r =
        testsupport::Request(cluster.Port(i), "POST", "/api/repos", RegistrationBody("late", i));
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no reply");
    late.push_back(std::stoll(testsupport::Field(r->body, "id")));
    acked.emplace(late.back(), r->body);
  }
  for (int i = 0; i < cluster.size(); ++i) {
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          const auto seen = TypesByRepo(bus[i]->Frames());
          for (std::int64_t id : late) {
            if (!seen.contains(id)) return false;
          }
          return true;
        },
        20s))
        << cluster.Name(i) << " did not hear of the late registrations\n"
        << cluster.Logs();
  }

  // The workers carry on too: every acknowledged record is deployed.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return CountDeployed(cluster.Port(1)) == static_cast<int>(acked.size()); }, 60s))
      << CountDeployed(cluster.Port(1)) << " of " << acked.size() << " deployed\n"
      << cluster.Logs();
  EXPECT_EQ(cluster.Overlaps(), "");

  std::cout << "[ figures  ] acknowledged " << acked.size() << ", restart took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(back - down).count()
            << " ms, failed while down:";
  for (const auto& [status, n] : errors_while_down) std::cout << " " << status << "x" << n;
  std::cout << " (first: " << first_down_error.substr(0, first_down_error.find('\n')) << ")\n";
  for (int i = 0; i < cluster.size(); ++i) EXPECT_TRUE(cluster.at(i).WaitHealthy(2s));
}

}  // namespace
}  // namespace korvane::scale
