#include "internal/executor/process_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/executor/exec.h"
#include "tests/support/testsupport.h"

extern char** environ;

namespace korvane::executor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::PidInFile;
using testsupport::ProcessGone;

constexpr std::size_t kRoomy = 100000;

// Kills what the test started should the code under test have left it running: processes
// of others (killed when still there) and children of the test (killed and reaped).
class Reaper {
 public:
  ~Reaper() {
    for (const pid_t pid : others_) {
      if (!ProcessGone(pid)) ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  pid_t Keep(pid_t pid) {
    if (pid > 1) others_.push_back(pid);
    return pid;
  }
  pid_t Child(pid_t pid) {
    if (pid > 1) children_.push_back(pid);
    return pid;
  }

 private:
  std::vector<pid_t> others_;
  std::vector<pid_t> children_;
};

// /bin/sh running `script` as the leader of a new process group, as a crashed run left it.
pid_t spawnGroup(const std::string& script) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::string sh = "sh", c = "-c", body = script;
  char* argv[] = {sh.data(), c.data(), body.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

std::string startTime(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && in >> field; ++i) {
  }
  return field;
}

std::string bootId() {
  std::string id = testsupport::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

// A grandchild (the background sleep) is killed with the child at its time limit, at a stop,
// and, left behind by a child that ended, when the call returns.
TEST(ProcessGroupTest, GrandchildEndsWithTheChild) {
  struct Case {
    std::string name;
    std::string tail;  // after the grandchild started
    std::chrono::seconds limit;
    bool stop;
    std::string want;
  };
  const Case cases[] = {
      {"time limit", "wait", 1s, false, "timed out after 1s"},
      {"stop", "wait", 0s, true, "signal: killed"},
      {"ended", "exit 3", 0s, false, "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path pid_file = dir.path() / "grandchild";
    Reaper reaper;
    std::stop_source source;
    events::Subscription sink(kRoomy);
    std::string error = "<ok>";
    std::jthread run([&] {
      auto result = RunCmdLimited(
          source.get_token(), sink, 1, "sh",
          {"-c", "sleep 1000 >/dev/null 2>&1 & echo $! > " + pid_file.string() + "; " + c.tail},
          c.limit);
      if (!result) error = result.error().error.message;
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return PidInFile(pid_file) > 0; }));
    const pid_t grandchild = reaper.Keep(PidInFile(pid_file));
    if (c.stop) source.request_stop();
    run.join();
    EXPECT_EQ(error, c.want);
    EXPECT_TRUE(testsupport::WaitFor([&] { return ProcessGone(grandchild); }));
  }
}

TEST(GroupFileTest, ListsTheGroupsInUseOnly) {
  testsupport::TempDir dir;
  model::Result<std::shared_ptr<GroupFile>> file = GroupFile::Open(dir.str());
  ASSERT_OK(file);
  EXPECT_EQ((*file)->path(), (dir.path() / kGroupFileName).string());
  // The directory is this service's while it holds the lock.
  model::Result<std::shared_ptr<GroupFile>> second = GroupFile::Open(dir.str() + "/");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "process groups not recorded: " + dir.str() + "/" + std::string(kGroupLockName) +
                ": held by another running service (two services need different WORK_DIRs)");
  EXPECT_FALSE(GroupFile::Open(dir.str() + "/missing"));

  InstallGroupFile(*file);
  const std::string header = "korvane process groups\nboot " + bootId() + "\n";
  const fs::path leader_file = dir.path() / "leader";
  std::stop_source source;
  events::Subscription sink(kRoomy);
  std::jthread run([&] {
    (void)RunCmd(source.get_token(), sink, 1, "sh",
                 {"-c", "echo $$ > " + leader_file.string() + "; exec sleep 1000"});
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return PidInFile(leader_file) > 0; }));
  const pid_t leader = PidInFile(leader_file);
  EXPECT_EQ(::getpgid(leader), leader);  // a group of its own
  const std::string listed = header + std::to_string(leader) + " " + startTime(leader) + "\n";
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return testsupport::ReadFile((*file)->path()) == listed;
  })) << testsupport::ReadFile((*file)->path());
  source.request_stop();
  run.join();
  InstallGroupFile(nullptr);
  EXPECT_EQ(testsupport::ReadFile((*file)->path()), header);
  EXPECT_FALSE(testsupport::Exists((*file)->path() + ".tmp"));
}

// A run killed with its children running: the next run kills the groups it recorded, and
// only those that are still the ones recorded.
TEST(GroupFileTest, NextRunKillsTheGroupsLeftRunning) {
  testsupport::TempDir dir;
  Reaper reaper;
  const std::string grandchild_file = (dir.path() / "grandchild").string();
  // Leader and grandchild both running.
  const pid_t running = reaper.Child(
      spawnGroup("sleep 1000 >/dev/null 2>&1 & echo $! > " + grandchild_file + "; wait"));
  // The leader ended, its grandchild still in the group.
  const std::string orphan_file = (dir.path() / "orphan").string();
  const pid_t ended = spawnGroup("sleep 1000 >/dev/null 2>&1 & echo $! > " + orphan_file);
  // Recorded with another start time (its pid since reused) and on another boot.
  const pid_t reused = reaper.Child(spawnGroup("exec sleep 1000"));
  const pid_t other_boot = reaper.Child(spawnGroup("exec sleep 1000"));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return PidInFile(grandchild_file) > 0 && PidInFile(orphan_file) > 0; }));
  const pid_t grandchild = reaper.Keep(PidInFile(grandchild_file));
  const pid_t orphan = reaper.Keep(PidInFile(orphan_file));
  {
    model::Result<std::shared_ptr<GroupFile>> crashed = GroupFile::Open(dir.str());
    ASSERT_OK(crashed);
    for (const pid_t leader : {running, ended}) (*crashed)->Add(leader);
  }  // gone without removing them, as in a crash
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  // Hand-written lists for the two that must survive.
  testsupport::TempDir reused_dir;
  testsupport::WriteFile(reused_dir.path() / kGroupFileName,
                         "korvane process groups\nboot " + bootId() + "\n" +
                             std::to_string(reused) + " " +
                             std::to_string(std::stoull(startTime(reused)) + 1) + "\n");
  testsupport::TempDir boot_dir;
  testsupport::WriteFile(boot_dir.path() / kGroupFileName,
                         "korvane process groups\nboot 00000000-0000-0000-0000-000000000000\n" +
                             std::to_string(other_boot) + " " + startTime(other_boot) + "\n");

  model::Result<std::shared_ptr<GroupFile>> next = GroupFile::Open(dir.str());
  ASSERT_OK(next);
  const Leftovers left = (*next)->KillLeftovers(5s);
  EXPECT_EQ(left.killed, 2u);
  EXPECT_EQ(left.still_running, 0u);
  for (const pid_t pid : {running, grandchild, orphan}) {
    EXPECT_TRUE(ProcessGone(pid)) << pid;
  }
  EXPECT_EQ(testsupport::ReadFile((*next)->path()),
            "korvane process groups\nboot " + bootId() + "\n");
  for (const fs::path& d : {reused_dir.path(), boot_dir.path()}) {
    model::Result<std::shared_ptr<GroupFile>> file = GroupFile::Open(d.string());
    ASSERT_OK(file);
    EXPECT_EQ((*file)->KillLeftovers(1s).killed, 0u) << d;
  }
  EXPECT_FALSE(ProcessGone(reused));
  EXPECT_FALSE(ProcessGone(other_boot));
  // Nothing recorded, or no file at all: nothing to kill.
  EXPECT_EQ((*next)->KillLeftovers(1s).killed, 0u);
}

}  // namespace
}  // namespace korvane::executor
