// Builders apart from the API on one PostgreSQL database: an api instance runs no command, a
// builder serves no API, the caps hold across instances, a job whose claim was taken over
// while its instance was paused writes nothing more and runs no further command, and the
// queue shows what waits and what runs, in claim order.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/scale/cluster.h"
#include "tests/support/pg_server.h"

namespace korvane::scale {
namespace {

// The instances' share of the commands: instance -> calls.
std::map<std::string, int> CommandsPerInstance(const std::vector<Command>& commands) {
  std::map<std::string, int> out;
  for (const Command& c : commands) out[c.instance]++;
  return out;
}

// The most builds running at once, overall and per user, from the builds' start and end marks
// (a build runs inside its job, so this never exceeds the jobs held at once).
struct Peaks {
  int total = 0;
  std::map<std::string, int> per_user;
};
Peaks PeakBuilds(const std::vector<BuildMark>& marks,
                 const std::map<std::int64_t, std::string>& user_of) {
  std::vector<BuildMark> sorted = marks;
  // At one instant an end comes before a start: the two did not overlap.
  std::sort(sorted.begin(), sorted.end(), [](const BuildMark& a, const BuildMark& b) {
    return a.at != b.at ? a.at < b.at : (!a.start && b.start);
  });
  Peaks peaks;
  int now = 0;
  std::map<std::string, int> running;
  for (const BuildMark& m : sorted) {
    const std::string& user = user_of.at(m.repo);
    const int d = m.start ? 1 : -1;
    now += d;
    running[user] += d;
    peaks.total = std::max(peaks.total, now);
    peaks.per_user[user] = std::max(peaks.per_user[user], running[user]);
  }
  return peaks;
}

std::string Register(int port, const std::string& tag, int n) {
  auto r = testsupport::Request(port, "POST", "/api/repos", RegistrationBody(tag, n));
  if (!r || r->status != 201) return "";
  return testsupport::Field(r->body, "id");
}

TEST(ScaleBuildersTest, AnAPIInstanceRunsNoJobAndABuilderServesNoAPI) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  Cluster cluster(root.path(), (*server)->Conninfo(),
                  {.instances = 3,
                   .max_workers = 2,
                   .build_seconds = "0.05",
                   .instance_env = {{0, {{"INSTANCE_ROLE", "api"}}},
                                    {1, {{"INSTANCE_ROLE", "builder"}}},
                                    {2, {{"INSTANCE_ROLE", "builder"}}}}});
  ASSERT_TRUE(cluster.StartAll());
  constexpr int kRepos = 20;
  for (int n = 0; n < kRepos; ++n) ASSERT_NE(Register(cluster.Port(0), "roles", n), "") << n;
  ASSERT_TRUE(testsupport::WaitFor([&] { return CountDeployed(cluster.Port(0)) == kRepos; }, 60s))
      << CountDeployed(cluster.Port(0)) << " of " << kRepos << " deployed\n"
      << cluster.Logs();

  const std::map<std::string, int> calls = CommandsPerInstance(cluster.Commands());
  EXPECT_FALSE(calls.contains(cluster.Name(0))) << "the api instance ran a command";
  EXPECT_GE(calls.size(), 1u);
  EXPECT_EQ(cluster.at(0).Log().find("Worker 0 started"), std::string::npos);

  // A builder's port: the probe and the metrics, and a 404 for everything else.
  for (int i : {1, 2}) {
    const int port = cluster.Port(i);
    auto health = testsupport::Request(port, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto metrics = testsupport::Request(port, "GET", "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/repos"},
                                                          {"POST", "/api/repos"},
                                                          {"GET", "/api/repos/1"},
                                                          {"GET", "/api/queue"},
                                                          {"GET", "/events"},
                                                          {"GET", "/ui/"},
                                                          {"GET", "/openapi.json"}}) {
      auto r = testsupport::Request(port, method, target, method == "POST" ? "{}" : "");
      ASSERT_TRUE(r) << method << " " << target;
      EXPECT_EQ(r->status, 404) << method << " " << target;
      EXPECT_EQ(r->body, "this instance serves no API\n") << method << " " << target;
    }
  }
}

// 300 registrations from four users on three instances of four workers each: never more than
// MAX_CONCURRENT_JOBS builds at once, nor more than MAX_JOBS_PER_USER of one user.
TEST(ScaleBuildersTest, CapsHoldAcrossInstances) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  constexpr int kTotal = 5;
  constexpr int kPerUser = 2;
  Cluster cluster(root.path(), (*server)->Conninfo(),
                  {.instances = 3,
                   .max_workers = 4,
                   .build_seconds = "0.05",
                   .env = {{"MAX_CONCURRENT_JOBS", std::to_string(kTotal)},
                           {"MAX_JOBS_PER_USER", std::to_string(kPerUser)}}});
  ASSERT_TRUE(cluster.StartAll());
  constexpr int kRepos = 300;
  std::map<std::int64_t, std::string> user_of;
  {
    std::mutex mu;
    std::vector<std::jthread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        for (int n = c; n < kRepos; n += 4) {
          // user u<n % 7> by RegistrationBody; four users here: u0..u3.
          const std::string body = "{\"repo_url\":\"https://git.example/caps/r" +
                                   std::to_string(n) + ".git\",\"user_id\":\"u" +
                                   std::to_string(n % 4) + "\",\"type\":\"nodejs\"}";
          auto r = testsupport::Request(cluster.Port(n % 3), "POST", "/api/repos", body);
          if (!r || r->status != 201) continue;
          std::lock_guard lock(mu);
          user_of[std::stoll(testsupport::Field(r->body, "id"))] = "u" + std::to_string(n % 4);
        }
      });
    }
  }
  ASSERT_EQ(user_of.size(), static_cast<std::size_t>(kRepos));
  ASSERT_TRUE(testsupport::WaitFor([&] { return CountDeployed(cluster.Port(0)) == kRepos; }, 120s))
      << CountDeployed(cluster.Port(0)) << " of " << kRepos << " deployed\n"
      << cluster.Logs();
  const Peaks peaks = PeakBuilds(cluster.Builds(), user_of);
  EXPECT_LE(peaks.total, kTotal);
  EXPECT_GE(peaks.total, 2) << "the builds never ran side by side";
  for (const auto& [user, peak] : peaks.per_user) EXPECT_LE(peak, kPerUser) << user;
  EXPECT_EQ(cluster.Overlaps(), "");
}

// Instance 0 is paused past its lease in the middle of a build; instance 1, a builder started
// meanwhile, takes the record over and deploys it; once instance 0 goes on, none of its writes
// lands and it starts no further command. Instance 2 serves the API.
TEST(ScaleBuildersTest, APausedInstanceThatLostItsClaimChangesNothingMore) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  // The build waits for a file the test writes once instance 0 is paused: the pause comes
  // mid-build. Instance 1's build finds the file there and ends at once.
  const std::string gate = (root.path() / "gate").string();
  Cluster cluster(
      root.path(), (*server)->Conninfo(),
      {.instances = 3,
       .max_workers = 1,
       .lease_seconds = 2,
       .build_body = "while [ ! -e '" + gate + "' ]; do /bin/sleep 0.05; done",
       .instance_env = {{1, {{"INSTANCE_ROLE", "builder"}}}, {2, {{"INSTANCE_ROLE", "api"}}}}});
  ASSERT_TRUE(cluster.Restart(2));
  ASSERT_TRUE(cluster.Restart(0));
  const int api = cluster.Port(2);
  const std::string id = Register(api, "fence", 1);
  ASSERT_NE(id, "");
  const auto marked = [&](bool start) {
    for (const BuildMark& m : cluster.Builds()) {
      if (m.start == start && m.instance == cluster.Name(0)) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor([&] { return marked(true); }, 20s)) << cluster.Logs();

  cluster.at(0).Signal(SIGSTOP);
  testsupport::WriteFile(gate, "");  // instance 0's build ends while it is paused
  ASSERT_TRUE(testsupport::WaitFor([&] { return marked(false); }, 20s));
  ASSERT_TRUE(cluster.Restart(1));
  const std::string path = "/api/repos/" + id;
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return cluster.at(2).Status(std::stoll(id)) == "deployed"; }, 30s))
      << cluster.Logs();
  const auto before = testsupport::Request(api, "GET", path);
  const auto history_before = testsupport::Request(api, "GET", path + "/deployments");
  ASSERT_TRUE(before && history_before);
  const double resumed_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  cluster.at(0).Signal(SIGCONT);

  // Instance 0's job ends, however it ends.
  const auto ended = [&] {
    const std::string log = cluster.at(0).Log();
    for (const std::string& line :
         {"Worker 0 ended the job of repo " + id, "Worker 0 failed to process job " + id + ":",
          "Worker 0 completed deployment for repo " + id}) {
      if (log.find(line) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::WaitFor(ended, 20s)) << cluster.Logs();

  for (const Command& c : cluster.Commands()) {
    if (c.instance == cluster.Name(0)) {
      EXPECT_LT(c.at, resumed_at) << "instance 0 ran " << c.tool << " " << c.args
                                  << " after it went on\n"
                                  << cluster.Logs();
    }
  }
  const auto after = testsupport::Request(api, "GET", path);
  const auto history_after = testsupport::Request(api, "GET", path + "/deployments");
  ASSERT_TRUE(after && history_after);
  EXPECT_EQ(after->body, before->body);
  EXPECT_EQ(history_after->body, history_before->body);
  // It knew why.
  EXPECT_NE(cluster.at(0).Log().find("Worker 0 ended the job of repo " + id +
                                     ": its claim is no longer this instance's"),
            std::string::npos)
      << cluster.at(0).Log();
  // Instance 0's run stays as the takeover recorded it: interrupted; instance 1's succeeded.
  EXPECT_EQ(Values(history_after->body, "state"),
            (std::vector<std::string>{"succeeded", "interrupted"}))
      << history_after->body;
}

// With QUEUE_LIMIT, what would queue past it gets 429 with Retry-After; the queue lists the
// jobs in claim order, the running first, each record's place agrees.
TEST(ScaleBuildersTest, QueueShowsClaimOrderAndRefusesPastItsLimit) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  const std::string gate = (root.path() / "gate").string();
  Cluster cluster(
      root.path(), (*server)->Conninfo(),
      {.instances = 2,
       .max_workers = 1,
       .build_body = "while [ ! -e '" + gate + "' ]; do /bin/sleep 0.05; done",
       .env = {{"QUEUE_LIMIT", "4"}},
       .instance_env = {{0, {{"INSTANCE_ROLE", "api"}}}, {1, {{"INSTANCE_ROLE", "builder"}}}}});
  ASSERT_TRUE(cluster.StartAll());
  std::vector<std::string> ids;
  for (int n = 0; n < 4; ++n) {
    ids.push_back(Register(cluster.Port(0), "queue", n));
    ASSERT_NE(ids.back(), "") << n;
  }
  auto refused =
      testsupport::Request(cluster.Port(0), "POST", "/api/repos", RegistrationBody("queue", 9));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "queue is full\n");
  EXPECT_EQ(refused->headers["retry-after"], "30");

  // The builder's one worker holds the first record (its build waits for the gate); the
  // others wait in id order.
  const auto queue = [&] {
    auto r = testsupport::Request(cluster.Port(0), "GET", "/api/queue");
    return r && r->status == 200 ? r->body : std::string();
  };
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return Values(queue(), "state") ==
               std::vector<std::string>{"running", "waiting", "waiting", "waiting"};
      },
      20s))
      << queue() << "\n"
      << cluster.Logs();
  const std::string listed = queue();
  EXPECT_EQ(Values(listed, "repo_id"), ids);
  EXPECT_EQ(Values(listed, "instance")[0], cluster.Name(1));
  EXPECT_EQ(Values(listed, "kind"), (std::vector<std::string>{"build", "build", "build", "build"}));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = testsupport::Request(cluster.Port(0), "GET", "/api/repos/" + ids[i] + "/queue");
    ASSERT_TRUE(r && r->status == 200);
    if (i == 0) {
      EXPECT_EQ(testsupport::Field(r->body, "state"), "running") << r->body;
      EXPECT_EQ(testsupport::Field(r->body, "instance"), cluster.Name(1)) << r->body;
    } else {
      EXPECT_EQ(testsupport::Field(r->body, "state"), "waiting") << r->body;
      EXPECT_EQ(testsupport::Field(r->body, "position"), std::to_string(i)) << r->body;
    }
  }

  // Once the builds may end, the queue empties and registrations are taken again.
  testsupport::WriteFile(gate, "");
  ASSERT_TRUE(testsupport::WaitFor([&] { return queue() == "[]\n"; }, 30s)) << queue();
  auto r = testsupport::Request(cluster.Port(0), "GET", "/api/repos/" + ids[0] + "/queue");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"state\":\"none\",\"position\":null,\"instance\":null,\"since\":null}\n");
  EXPECT_NE(Register(cluster.Port(0), "queue", 10), "");
}

}  // namespace
}  // namespace korvane::scale
