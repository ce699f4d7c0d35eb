// Instances that die or start in the middle of other instances' jobs: a killed instance's jobs
// are taken over once their lease runs out and recorded as interrupted, and a starting
// instance leaves the jobs that live instances hold alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "tests/scale/cluster.h"
#include "tests/support/pg_server.h"

namespace korvane::scale {
namespace {

namespace fs = std::filesystem;

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Acked registerAll(Cluster& cluster, const std::string& tag, int count) {
  Acked acked;
  for (int n = 0; n < count; ++n) {
    auto r = testsupport::Request(cluster.Port(n % cluster.size()), "POST", "/api/repos",
                                  RegistrationBody(tag, n));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no reply");
    if (r && r->status == 201)
      acked.emplace(std::stoll(testsupport::Field(r->body, "id")), r->body);
  }
  return acked;
}

std::string deployments(int port, std::int64_t id) {
  const auto r =
      testsupport::Request(port, "GET", "/api/repos/" + std::to_string(id) + "/deployments");
  return r && r->status == 200 ? r->body : "<no 200>";
}

TEST(ScaleKillTest, KilledInstancesJobsAreInterruptedAndFinishedByTheOthers) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  constexpr int kLease = 3;
  constexpr int kVictim = 1;
  // Builds of 2 s, so that the kill lands in the middle of some.
  Cluster cluster(
      root.path(), (*server)->Conninfo(),
      {.instances = 3, .max_workers = 2, .lease_seconds = kLease, .build_seconds = "2"});
  ASSERT_TRUE(cluster.StartAll());
  EventStream survivor_events(cluster.Port(0), "/api/events?type=deploy_success");
  ASSERT_TRUE(survivor_events.WaitOpen());

  const Acked acked = registerAll(cluster, "kill", 18);
  ASSERT_EQ(acked.size(), 18u);

  // Kill the victim while one of its builds runs, well before that build would end.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::map<std::int64_t, double> open;  // repo -> start of its unfinished build
        for (const BuildMark& m : cluster.Builds()) {
          if (m.instance != cluster.Name(kVictim)) continue;
          if (m.start) {
            open[m.repo] = m.at;
          } else {
            open.erase(m.repo);
          }
        }
        for (const auto& [id, started] : open) {
          if (wallSeconds() - started < 1.0) return true;
        }
        return false;
      },
      30s))
      << cluster.Logs();
  const double killed_at = wallSeconds();
  const std::vector<std::int64_t> cut = cluster.Kill(kVictim);
  ASSERT_FALSE(cut.empty());
  // The first cut-off repository's log stream on both survivors: whichever takes the job over,
  // both follow its build to its end.
  std::vector<std::unique_ptr<EventStream>> log_streams;
  for (int i : {0, 2}) {
    log_streams.push_back(std::make_unique<EventStream>(
        cluster.Port(i), "/api/repos/" + std::to_string(cut[0]) + "/logs/stream"));
    ASSERT_TRUE(log_streams.back()->Connected());
  }

  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return CountDeployed(cluster.Port(0)) == static_cast<int>(acked.size()); }, 60s))
      << CountDeployed(cluster.Port(0)) << " deployed\n"
      << cluster.Logs();
  EXPECT_EQ(cluster.Overlaps(), "");

  const std::string survivors_log = cluster.at(0).Log() + cluster.at(2).Log();
  const std::vector<BuildMark> builds = cluster.Builds();
  for (std::int64_t id : cut) {
    SCOPED_TRACE("repo " + std::to_string(id) + " cut off by the kill");
    // Its history: the interrupted run, then the one that succeeded.
    const std::string rows = deployments(cluster.Port(0), id);
    EXPECT_EQ(Values(rows, "state"), (std::vector<std::string>{"succeeded", "interrupted"}))
        << rows;
    EXPECT_EQ(Values(rows, "number"), (std::vector<std::string>{"2", "1"})) << rows;
    EXPECT_NE(survivors_log.find("Recovered interrupted deployment of repo " + std::to_string(id)),
              std::string::npos);
    // Built again by a survivor, and not before the victim's last lease could have run out
    // (renewed every lease/3, so it held at least 2/3 of a lease past the kill).
    int rebuilt = 0;
    for (const BuildMark& m : builds) {
      if (m.repo != id || !m.start || m.instance == cluster.Name(kVictim)) continue;
      ++rebuilt;
      EXPECT_GE(m.at, killed_at + kLease * 2.0 / 3.0 - 0.5) << m.instance << " took over early";
    }
    EXPECT_EQ(rebuilt, 1);
  }
  // Every repository: one build that finished (the victim's orphans count not), the newest
  // deployment succeeded and any older one is an interrupted run.
  std::map<std::int64_t, int> finished;
  for (const BuildMark& m : builds) {
    if (!m.start && (m.instance != cluster.Name(kVictim) || m.at < killed_at)) finished[m.repo]++;
  }
  for (const auto& [id, body] : acked) {
    EXPECT_EQ(finished[id], 1) << "finished builds of repo " << id;
    const std::vector<std::string> states = Values(deployments(cluster.Port(2), id), "state");
    ASSERT_FALSE(states.empty()) << id;
    EXPECT_EQ(states[0], "succeeded") << id;
    for (std::size_t k = 1; k < states.size(); ++k) EXPECT_EQ(states[k], "interrupted") << id;
  }
  for (const auto& stream : log_streams) {
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          bool line = false;
          for (const Frame& f : stream->Frames()) {
            // The survivor's build, not the victim's lines from before the kill.
            for (int i : {0, 2}) {
              line = line || (f.type == "log" &&
                              f.data.find("building repo-" + std::to_string(cut[0]) + " on " +
                                          cluster.Name(i)) != std::string::npos);
            }
            if (line && f.type == "deploy_success") return true;
          }
          return false;
        },
        20s))
        << "log stream status " << stream->Status() << ", " << stream->Frames().size() << " frames";
  }
  // The survivor's stream saw every repository succeed, the victim's included.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return TypesByRepo(survivor_events.Frames()).size() >= acked.size(); }, 20s));
  const auto seen = TypesByRepo(survivor_events.Frames());
  for (const auto& [id, body] : acked) EXPECT_EQ(seen.count(id), 1u) << id;
  std::cout << "[ figures  ] builds cut off by the kill: " << cut.size() << ", lease " << kLease
            << " s\n";
}

TEST(ScaleKillTest, InstanceTakingOverKeepsTheRelayedLinesOfTheInterruptedDeployment) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  // The build prints a second line two seconds in, then sleeps past the kill.
  Cluster cluster(root.path(), (*server)->Conninfo(),
                  {.instances = 2,
                   .max_workers = 1,
                   .lease_seconds = 2,
                   .build_body = "/bin/sleep 2; echo \"late line of $key\"; /bin/sleep 60",
                   .env = {{"RECONCILE_TICK", "1"}}});
  ASSERT_TRUE(cluster.StartAll());
  const Acked acked = registerAll(cluster, "relayed", 1);
  ASSERT_EQ(acked.size(), 1u);
  const std::int64_t id = acked.begin()->first;
  const std::string key = "repo-" + std::to_string(id);
  int victim = -1;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        for (const BuildMark& m : cluster.Builds()) {
          if (m.repo == id && m.start) victim = m.instance == cluster.Name(0) ? 0 : 1;
        }
        return victim >= 0;
      },
      30s))
      << cluster.Logs();
  const int survivor = 1 - victim;
  const std::string base = "/api/repos/" + std::to_string(id) + "/deployments";
  auto logOf = [&](const std::string& which) {
    const auto r = testsupport::Request(cluster.Port(survivor), "GET", base + "/" + which + "/log");
    return r && r->status == 200 ? r->body : std::string("<no 200>");
  };
  // The survivor has the late line through the relay; the victim dies right after it, before
  // its own saving of the row would have caught up.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return logOf("latest").find(" stdout late line of " + key + "\n") != std::string::npos;
      },
      30s))
      << logOf("latest") << cluster.Logs();
  (void)cluster.Kill(victim);

  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return Values(deployments(cluster.Port(survivor), id), "state") ==
               std::vector<std::string>{"running", "interrupted"};
      },
      30s))
      << deployments(cluster.Port(survivor), id) << cluster.Logs();
  const std::string log = logOf("1");
  EXPECT_NE(log.find(" status deploying\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stdout building " + key + " on " + cluster.Name(victim) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" stdout late line of " + key + "\n"), std::string::npos) << log;
  EXPECT_TRUE(
      log.ends_with("\nkorvane stopped during this deployment; its later lines were not saved\n"))
      << log;
}

TEST(ScaleKillTest, StartingInstanceLeavesLiveInstancesJobsAlone) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  // Builds of 4 s, longer than a lease: only renewal keeps them held.
  Cluster cluster(root.path(), (*server)->Conninfo(),
                  {.instances = 2, .max_workers = 4, .lease_seconds = 2, .build_seconds = "4"});
  // The first instance alone takes every job.
  ASSERT_TRUE(cluster.Restart(0));
  Acked acked;
  for (int n = 0; n < 4; ++n) {
    auto r =
        testsupport::Request(cluster.Port(0), "POST", "/api/repos", RegistrationBody("live", n));
    ASSERT_TRUE(r && r->status == 201);
    acked.emplace(std::stoll(testsupport::Field(r->body, "id")), r->body);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return cluster.Builds().size() == 4; }, 20s))
      << cluster.Logs();
  // A second instance starts while all four build, and runs through several leases.
  ASSERT_TRUE(cluster.Restart(1));
  ASSERT_TRUE(testsupport::WaitFor([&] { return CountDeployed(cluster.Port(1)) == 4; }, 30s))
      << cluster.Logs();
  EXPECT_EQ(cluster.Overlaps(), "");
  for (const BuildMark& m : cluster.Builds()) EXPECT_EQ(m.instance, cluster.Name(0));
  EXPECT_EQ(cluster.Builds().size(), 8u);  // four starts, four ends
  for (const auto& [id, body] : acked) {
    // The row closes right after the record's status is written.
    std::string rows;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          rows = deployments(cluster.Port(1), id);
          return Values(rows, "state") == std::vector<std::string>{"succeeded"};
        },
        10s))
        << rows;
  }
  EXPECT_EQ(cluster.Logs().find("Recovered interrupted deployment"), std::string::npos)
      << cluster.Logs();
}

// With CLUSTER_LIFECYCLE=on: an instance killed while its rollback applies leaves the request
// in place; the instance that takes the record over when the lease runs out rolls back again
// (no build), and both rows show the image rolled back to.
TEST(ScaleKillTest, RollbackOfAKilledInstanceIsCarriedOutAgainByTheOther) {
  auto server = testsupport::PgServer::Start();
  ASSERT_TRUE(server.has_value()) << "PostgreSQL did not start: " << server.error().message;
  testsupport::TempDir root;
  constexpr int kVictim = 1;
  Cluster cluster(
      root.path(), (*server)->Conninfo(),
      {.instances = 2, .max_workers = 1, .lease_seconds = 2, .env = {{"CLUSTER_LIFECYCLE", "on"}}});
  // kubectl: apply records its instance and image, and sleeps while apply.sleep exists.
  const std::string rec = root.str();
  for (int i = 0; i < cluster.size(); ++i) {
    testsupport::WriteScript(root.path() / cluster.Name(i) / "bin" / "kubectl",
                             "if [ \"$1\" = apply ]; then\n"
                             "  img=$(/bin/grep -o 'image: .*' | /usr/bin/head -n 1)\n"
                             "  echo \"" +
                                 cluster.Name(i) + " $img\" >> '" + rec +
                                 "/applied.log'\n"
                                 "  echo $$ > '" +
                                 rec +
                                 "/apply.pid'\n"
                                 "  if [ -f '" +
                                 rec +
                                 "/apply.sleep' ]; then exec /bin/sleep 60; fi\n"
                                 "fi\nexit 0\n");
  }
  ASSERT_TRUE(cluster.Restart(kVictim));  // alone: it takes the job
  const std::string a = "korvane/shop-7:aaaaaaa";
  const std::string b = "korvane/shop-7:bbbbbbb";
  ASSERT_TRUE((*server)->Exec(
      "INSERT INTO repos (id, repo_url, status, user_id, type, image_tag, created_at, "
      "updated_at) VALUES (7, 'https://git.example/shop.git', 'deployed', 'u', 'nodejs', '" +
      b + "', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')"));
  ASSERT_TRUE((*server)->Exec(
      "INSERT INTO deployments (repo_id, number, kind, state, image_tag, started_at, "
      "finished_at) VALUES (7, 1, 'build', 'succeeded', '" +
      a +
      "', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:01+00:00'), "
      "(7, 2, 'build', 'succeeded', '" +
      b + "', '2024-01-01 00:00:02+00:00', '2024-01-01 00:00:03+00:00')"));
  testsupport::WriteFile(root.path() / "apply.sleep", "");
  auto asked =
      testsupport::Request(cluster.Port(kVictim), "POST", "/api/repos/7/deployments/1/rollback");
  ASSERT_TRUE(asked && asked->status == 202) << (asked ? asked->body : "no reply");
  const fs::path pid_file = root.path() / "apply.pid";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 20s))
      << cluster.Logs();
  cluster.Kill(kVictim);
  ::kill(std::stoi(testsupport::ReadFile(pid_file)), SIGKILL);  // the orphaned apply
  fs::remove(root.path() / "apply.sleep");

  ASSERT_TRUE(cluster.Restart(0));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const std::vector<std::string> states = Values(deployments(cluster.Port(0), 7), "state");
        return !states.empty() && states[0] == "succeeded" && states.size() == 4;
      },
      30s))
      << deployments(cluster.Port(0), 7) << cluster.Logs();
  const std::string rows = deployments(cluster.Port(0), 7);
  EXPECT_EQ(Values(rows, "kind"),
            (std::vector<std::string>{"rollback", "rollback", "build", "build"}))
      << rows;
  EXPECT_EQ(Values(rows, "state"),
            (std::vector<std::string>{"succeeded", "interrupted", "succeeded", "succeeded"}))
      << rows;
  EXPECT_EQ(Values(rows, "image_tag"), (std::vector<std::string>{a, a, b, a})) << rows;
  EXPECT_TRUE(cluster.Builds().empty());
  EXPECT_EQ(
      testsupport::ReadFile(root.path() / "applied.log"),
      cluster.Name(kVictim) + " image: " + a + "\n" + cluster.Name(0) + " image: " + a + "\n");
  auto record = testsupport::Request(cluster.Port(0), "GET", "/api/repos/7");
  ASSERT_TRUE(record);
  EXPECT_EQ(testsupport::Field(record->body, "image_tag"), a) << record->body;
}

}  // namespace
}  // namespace korvane::scale
