#pragma once

// Every child a job starts leads a process group of its own, so that its time limit, its
// cancel and the service's stop kill what it started too, not only the child. The groups in
// use are listed in a file in WORK_DIR, so that a run after a crash can kill the groups the
// crashed run left before it reuses their clone directories. A process that makes itself a
// new session (setsid) or moves to another group leaves its group and is out of reach, and a
// crash in the few calls between a child's start and its recording leaves that one out.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/model/error.h"

namespace korvane::executor {

// The file in WORK_DIR that lists the groups in use, and the lock that one service holds on
// it while it runs.
inline constexpr std::string_view kGroupFileName = ".korvane-process-groups";
inline constexpr std::string_view kGroupLockName = ".korvane-process-groups.lock";

// What KillLeftovers did: groups killed, and processes of theirs still there when the wait
// ended.
struct Leftovers {
  std::size_t killed = 0;
  std::size_t still_running = 0;
};

// The list of process groups in use in one directory: a line per group with the group id
// (its leader's pid) and the leader's start time (/proc/<pid>/stat field 22), under the boot
// id. Replaced as a whole (temporary file and rename) on every change, so a crash leaves the
// last complete list; it holds only groups in use. Thread-safe.
class GroupFile {
 public:
  // Takes the lock on the list in `dir`; an error when the directory cannot be used or
  // another running service holds the lock (two services need different directories).
  [[nodiscard]] static model::Result<std::shared_ptr<GroupFile>> Open(const std::string& dir);
  ~GroupFile();
  GroupFile(const GroupFile&) = delete;
  GroupFile& operator=(const GroupFile&) = delete;

  // Kills the groups that the list names from an earlier run on this boot whose leader still
  // has its recorded start time (or, leader gone, whose remaining processes started no
  // earlier), waits up to `wait` for their processes to end, and empties the list.
  Leftovers KillLeftovers(std::chrono::milliseconds wait);

  // Adds or removes the group that `leader` leads (a child not yet reaped).
  void Add(pid_t leader);
  void Remove(pid_t leader);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  GroupFile(std::string path, int lock_fd);
  void writeLocked();

  const std::string path_;
  const std::string temp_path_;
  const std::string boot_id_;
  const int lock_fd_;
  std::mutex mu_;  // also held while the file is replaced, so the newest list is written last
  std::map<pid_t, unsigned long long> groups_;  // leader -> start time; guarded by mu_
  bool write_failed_ = false;                   // guarded by mu_
};

// The list RunChild records its children's groups in: none until installed (the children
// still lead their own groups and are killed as groups, only not recorded).
void InstallGroupFile(std::shared_ptr<GroupFile> file);

// While it lives, the group `leader` leads is in the installed list.
class RecordedGroup {
 public:
  explicit RecordedGroup(pid_t leader);
  ~RecordedGroup();
  RecordedGroup(const RecordedGroup&) = delete;
  RecordedGroup& operator=(const RecordedGroup&) = delete;

 private:
  std::shared_ptr<GroupFile> file_;
  pid_t leader_;
};

// SIGKILL for every process in the group `leader` leads. The leader must not have been
// reaped yet (so that its id cannot name another group).
void KillGroup(pid_t leader);

}  // namespace korvane::executor
