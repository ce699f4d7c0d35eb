// Three instances on one PostgreSQL database share 300 registrations: every repository is
// built and deployed exactly once, never by two instances at once, and every instance's
// streams carry every change, whichever instance made it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/scale/cluster.h"
#include "tests/support/pg_server.h"

namespace korvane::scale {
namespace {

constexpr int kRepos = 300;
const char* const kStatusTypes = "repo_created,deploy_started,deploy_success,deploy_error,log";

TEST(ScaleDeployTest, ThreeInstancesDeployEachRepositoryExactlyOnce) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  Cluster cluster(root.path(), (*server)->Conninfo(), {.instances = 3, .max_workers = 4});
  ASSERT_TRUE(cluster.StartAll());
  // Each start names the shared database and the instance it runs as.
  for (int i = 0; i < cluster.size(); ++i) {
    const std::string line =
        "Using PostgreSQL database korvane on 127.0.0.1:" + std::to_string((*server)->Port()) +
        " as instance " + cluster.Name(i);
    EXPECT_NE(cluster.at(i).Log().find(line), std::string::npos) << cluster.at(i).Log();
  }

  // Every instance's streams are open before the first registration.
  std::vector<std::unique_ptr<EventStream>> api, bus;
  for (int i = 0; i < cluster.size(); ++i) {
    api.push_back(std::make_unique<EventStream>(cluster.Port(i),
                                                std::string("/api/events?type=") + kStatusTypes));
    bus.push_back(std::make_unique<EventStream>(cluster.Port(i), "/events"));
  }
  for (int i = 0; i < cluster.size(); ++i) {
    ASSERT_TRUE(api[i]->WaitOpen()) << cluster.Name(i) << " /api/events " << api[i]->Status();
    ASSERT_TRUE(bus[i]->WaitOpen()) << cluster.Name(i) << " /events " << bus[i]->Status();
  }

  // Registration n goes to instance n % 3, from six clients at once.
  std::mutex mu;
  Acked acked;
  std::vector<std::string> refused;
  std::atomic<int> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&] {
        for (int n; (n = next++) < kRepos;) {
          const int port = cluster.Port(n % cluster.size());
          auto r = testsupport::Request(port, "POST", "/api/repos", RegistrationBody("scale", n));
          std::lock_guard lock(mu);
          if (!r || r->status != 201) {
            refused.push_back(r ? std::to_string(r->status) + " " + r->body : "no reply");
            continue;
          }
          const std::int64_t id = std::stoll(testsupport::Field(r->body, "id"));
          if (!acked.emplace(id, r->body).second) refused.push_back("id twice: " + r->body);
        }
      });
    }
  }
  ASSERT_TRUE(refused.empty()) << refused.size() << " registrations refused, first: " << refused[0];
  ASSERT_EQ(acked.size(), static_cast<std::size_t>(kRepos));

  ASSERT_TRUE(testsupport::WaitFor([&] { return CountDeployed(cluster.Port(0)) == kRepos; }, 90s))
      << CountDeployed(cluster.Port(0)) << " of " << kRepos << " deployed\n"
      << cluster.Logs();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // No build ever found another one of its repository running.
  EXPECT_EQ(cluster.Overlaps(), "");

  // One build per repository, started and finished.
  std::map<std::int64_t, int> starts, ends;
  std::map<std::string, int> per_instance;
  std::map<std::int64_t, std::string> builder;
  for (const BuildMark& m : cluster.Builds()) {
    (m.start ? starts : ends)[m.repo]++;
    if (m.start) per_instance[m.instance]++;
    if (m.start) builder[m.repo] = m.instance;
  }
  for (const auto& [id, body] : acked) {
    EXPECT_EQ(starts[id], 1) << "builds of repo " << id;
    EXPECT_EQ(ends[id], 1) << "finished builds of repo " << id;
  }

  // One deployment row each, succeeded, and its log with the build's output line, read through
  // an instance other than the one that took the registration.
  for (const auto& [id, body] : acked) {
    const int port = cluster.Port(static_cast<int>(id + 1) % cluster.size());
    const std::string path = "/api/repos/" + std::to_string(id) + "/deployments";
    const auto r = testsupport::Request(port, "GET", path);
    ASSERT_TRUE(r && r->status == 200) << id;
    EXPECT_EQ(Values(r->body, "state"), std::vector<std::string>{"succeeded"}) << r->body;
    EXPECT_EQ(Values(r->body, "number"), std::vector<std::string>{"1"}) << r->body;
    const auto log = testsupport::Request(port, "GET", path + "/1/log");
    ASSERT_TRUE(log && log->status == 200) << id;
    EXPECT_NE(
        log->body.find(" stdout building repo-" + std::to_string(id) + " on " + builder[id] + "\n"),
        std::string::npos)
        << log->body;
  }

  // Every instance's /api/events carries the three status events of every repository, in
  // order, with the same ids everywhere; /events carries every registration once.
  const std::vector<std::string> road = {"repo_created", "deploy_started", "deploy_success"};
  const auto statusFrames = [](const std::vector<Frame>& frames) {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
      if (f.type != "log") out.push_back(f);
    }
    return out;
  };
  for (int i = 0; i < cluster.size(); ++i) {
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          return statusFrames(api[i]->Frames()).size() >= static_cast<std::size_t>(3 * kRepos);
        },
        20s))
        << cluster.Name(i) << " has " << api[i]->Frames().size() << " frames";
  }
  // (repo, type) -> the id and data of its frame on the first instance that had it.
  std::map<std::pair<std::int64_t, std::string>, std::pair<std::uint64_t, std::string>> seen;
  for (int i = 0; i < cluster.size(); ++i) {
    SCOPED_TRACE(cluster.Name(i));
    const std::vector<Frame> frames = api[i]->Frames();
    std::uint64_t last = 0;
    for (const Frame& f : frames) {
      EXPECT_GT(f.id, last) << "ids must grow: " << f.type << " " << f.data;
      last = f.id;
      const auto [it, fresh] = seen.try_emplace({f.Repo(), f.type}, f.id, f.data);
      EXPECT_EQ(it->second.first, f.id) << "another id on another instance: " << f.data;
      EXPECT_EQ(it->second.second, f.data) << "other bytes on another instance";
    }
    std::map<std::int64_t, std::vector<std::string>> by_repo = TypesByRepo(statusFrames(frames));
    for (const auto& [id, body] : acked) EXPECT_EQ(by_repo[id], road) << "repo " << id;
    EXPECT_EQ(by_repo.size(), acked.size());
    // And the build's output line of every repository, once, whichever instance built it.
    std::map<std::int64_t, int> built_lines;
    for (const Frame& f : frames) {
      const std::int64_t id = f.Repo();
      if (f.type == "log" && f.data.find("building repo-" + std::to_string(id) + " on " +
                                         builder[id]) != std::string::npos) {
        built_lines[id]++;
      }
    }
    for (const auto& [id, body] : acked) EXPECT_EQ(built_lines[id], 1) << "repo " << id;

    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return TypesByRepo(bus[i]->Frames()).size() >= acked.size(); }, 20s));
    std::map<std::int64_t, std::vector<std::string>> created = TypesByRepo(bus[i]->Frames());
    for (const auto& [id, body] : acked) {
      EXPECT_EQ(created[id], std::vector<std::string>{"repo_created"}) << "repo " << id;
    }
  }

  // A client that read half of the first instance's stream resumes on the third with the last
  // id it had, and gets the rest of that stream, frame for frame.
  const std::vector<Frame> first = api[0]->Frames();
  const std::size_t half = first.size() / 2;
  EventStream resumed(cluster.Port(2), std::string("/api/events?type=") + kStatusTypes +
                                           "&last_event_id=" + std::to_string(first[half].id));
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return resumed.Frames().size() >= first.size() - half - 1; }, 20s))
      << resumed.Frames().size() << " of " << first.size() - half - 1 << " frames (status "
      << resumed.Status() << (resumed.Ended() ? ", ended" : "") << ")";
  const std::vector<Frame> rest = resumed.Frames();
  ASSERT_EQ(rest.size(), first.size() - half - 1);
  for (std::size_t k = 0; k < rest.size(); ++k) {
    const Frame& want = first[half + 1 + k];
    EXPECT_EQ(rest[k].id, want.id);
    EXPECT_EQ(rest[k].type, want.type);
    EXPECT_EQ(rest[k].data, want.data);
  }

  std::cout << "[ figures  ] " << kRepos << " repositories deployed in " << seconds
            << " s by 3 instances x 4 workers; builds per instance:";
  for (const auto& [name, n] : per_instance) std::cout << " " << name << "=" << n;
  std::cout << "\n";
  for (int i = 0; i < cluster.size(); ++i) {
    EXPECT_TRUE(cluster.at(i).WaitHealthy(2s)) << cluster.Name(i);
  }
}

}  // namespace
}  // namespace korvane::scale
