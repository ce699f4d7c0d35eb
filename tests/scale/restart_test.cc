// PostgreSQL restarted while three instances take registrations: what was acknowledged is
// stored, the instances reconnect on their own, and once the server is back every request
// succeeds again and every instance hears of every change.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

// "sha256=<hex of HMAC-SHA256 of body>", the push webhook's signature header value.
std::string pushSignature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", mac[i]);
  return out;
}

// The value of the sample `series` (name and labels as written) in a /metrics text; -1 when
// it is not there.
double sampleValue(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// PostgreSQL stopped under a running instance: every route that reads its record first
// answers 500 with the store's text, not the 404 of a missing record, while /health stays
// 200 and /metrics counts the failures; once the server is back, a missing id is 404 again.
TEST(ScaleRestartTest, DatabaseOutageIsServerErrorNotMissingRecord) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  const std::string secret = "hook-secret";
  Cluster cluster(root.path(), (*server)->Conninfo(),
                  {.instances = 1,
                   .max_workers = 1,
                   .build_seconds = "0",
                   .env = {{"CLUSTER_LIFECYCLE", "on"}, {"WEBHOOK_SECRET", secret}}});
  ASSERT_TRUE(cluster.StartAll());
  const int port = cluster.Port(0);
  const auto created = testsupport::Request(port, "POST", "/api/repos", RegistrationBody("o", 0));
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "no reply");
  const std::string id = testsupport::Field(created->body, "id");
  // The job's outcome does not matter here (the stand-in git clones nothing), only that its
  // deployment row is closed.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const auto r = testsupport::Request(port, "GET", "/api/repos/" + id + "/deployments");
        return r && r->status == 200 && r->body.find("\"finished_at\":\"") != std::string::npos;
      },
      30s))
      << cluster.Logs();
  const std::string missing = "failed to get repo: sql: no rows in result set\n";
  const auto absent = testsupport::Request(port, "GET", "/api/repos/999999");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->status, 404);
  EXPECT_EQ(absent->body, missing);

  struct Route {
    std::string method;
    std::string target;
    std::string body{};
    std::vector<std::string> headers{};
    std::string failure = "failed to get repo: ";  // the store read that fails first
  };
  const std::string base = "/api/repos/" + id;
  const std::string hook_body = R"({"ref":"refs/heads/main"})";
  const Route routes[] = {
      {"GET", base},
      {"GET", base + "/deployments"},
      {"GET", base + "/deployments/1/log"},
      {"GET", base + "/deployments/latest/log"},
      {"GET", base + "/logs/stream"},
      {"POST", base + "/stop"},
      {"POST", base + "/restart"},
      {"DELETE", base},
      {"POST", base + "/redeploy"},
      {"POST", base + "/deployments/1/rollback"},
      {"POST",
       base + "/hooks/push",
       hook_body,
       {"X-Hub-Signature-256: " + pushSignature(secret, hook_body)},
       "failed to read hook secret: "},
  };
  const auto storeErrors = [&] {
    const auto metrics = testsupport::Request(port, "GET", "/metrics");
    return metrics ? sampleValue(metrics->body, R"(korvane_store_errors_total{operation="read"})")
                   : -1;
  };
  const double errors_before = storeErrors();
  EXPECT_GE(errors_before, 0);

  ASSERT_OK((*server)->Stop());
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    const auto reply = testsupport::Request(port, r.method, r.target, r.body, r.headers);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 500);
    // PostgreSQL's own words: "connection to server at ... failed: Connection refused".
    EXPECT_TRUE(reply->body.starts_with(r.failure + "connection to server")) << reply->body;
  }
  const auto health = testsupport::Request(port, "GET", "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_GE(storeErrors(), errors_before + static_cast<double>(std::size(routes)));

  ASSERT_OK((*server)->StartAgain());
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        const auto r = testsupport::Request(port, "GET", base);
        return r && r->status == 200;
      },
      20s));
  for (const char* target : {"/api/repos/999999", "/api/repos/999999/deployments"}) {
    const auto r = testsupport::Request(port, "GET", target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->body, missing) << target;
  }
}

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
