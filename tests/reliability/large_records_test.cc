// Registrations near the body limit while the reconciler and the workers read and rewrite the
// same records: the service's own readers and writers never fail each other with
// "database is locked", and every record is deployed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

// A key's text or integer in a record body, found by plain search: the harness's Field runs a
// regular expression, whose matcher recurses once per character of a long text.
std::string plainField(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\":";
  std::size_t at = json.find(open);
  if (at == std::string::npos) return "<missing>";
  at += open.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

TEST(LargeRecordsTest, NearLimitRegistrationsAllSucceedAndDeploy) {
  constexpr int kClients = 8;
  constexpr int kPerClient = 10;
  constexpr std::size_t kUserIdBytes = 900 * 1024;
  Service svc;
  // The clone only has to leave a directory for the Dockerfile.
  svc.Tool("git", "mkdir -p \"$4\"\nexit 0");
  const StartOptions opts{.env = {{"MAX_WORKERS", "2"}, {"RECONCILE_TICK", "1"}}};
  ASSERT_TRUE(svc.StartHealthy(opts)) << svc.Log();

  std::atomic<bool> failed{false};
  std::mutex mu;
  std::vector<std::int64_t> ids;
  std::vector<std::string> problems;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(svc.port(), 30s);
      // A failure ends every client's run: each one costs a busy timeout or more.
      for (int i = 0; i < kPerClient && !failed.load(); ++i) {
        const std::string user(kUserIdBytes, static_cast<char>('a' + (c * kPerClient + i) % 26));
        const std::string body = "{\"repo_url\":\"https://git.example/c" + std::to_string(c) +
                                 "/r" + std::to_string(i) + ".git\",\"user_id\":\"" + user +
                                 "\",\"type\":\"nodejs\"}";
        std::optional<Reply> r = client.Request("POST", "/api/repos", body);
        std::lock_guard lock(mu);
        if (!r || r->status != 201) {
          failed = true;
          problems.push_back(r ? std::to_string(r->status) + " " + r->body.substr(0, 200)
                               : "no reply");
          continue;
        }
        if (plainField(r->body, "user_id") != user) {
          problems.push_back("user_id changed: " + r->body.substr(0, 200));
        }
        ids.push_back(std::stoll(plainField(r->body, "id")));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(problems.empty()) << problems.size() << " failed, first: " << problems[0] << "\n"
                                << svc.Log().substr(0, 4000);
  ASSERT_EQ(ids.size(), std::size_t{kClients * kPerClient});

  // Every record goes through the workers: read, "deploying", the image, "deployed".
  std::vector<std::string> last(ids.size());
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  Client poller(svc.port());
  const bool settled = testsupport::WaitFor(
      [&] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (last[i] == "deployed") continue;
          if (std::chrono::steady_clock::now() > deadline) return false;
          std::optional<Reply> r = poller.Request("GET", "/api/repos/" + std::to_string(ids[i]));
          last[i] = r ? plainField(r->body, "status") : "<no reply>";
        }
        for (const std::string& s : last) {
          if (s != "deployed") {
            std::this_thread::sleep_for(200ms);
            return false;
          }
        }
        return true;
      },
      90s);
  std::size_t deployed = 0;
  for (const std::string& s : last) deployed += s == "deployed";
  EXPECT_TRUE(settled) << deployed << " of " << ids.size() << " deployed";
  const std::string log = svc.Log();
  EXPECT_EQ(log.find("database is locked"), std::string::npos) << log.substr(0, 4000);
  std::printf("[ figures  ] %zu registrations of %zu KiB, %zu deployed\n", ids.size(),
              kUserIdBytes / 1024, deployed);
  EXPECT_TRUE(svc.Healthy());
  EXPECT_EQ(svc.Stop(), 0);
}

}  // namespace
}  // namespace korvane::reliability
