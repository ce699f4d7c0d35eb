#include "internal/executor/process_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/logging/log.h"

namespace korvane::executor {
namespace {

constexpr std::string_view kHeader = "korvane process groups";
// A list longer than this is not one of ours.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

struct ProcStat {
  char state = '?';
  pid_t pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

// Reads a small file whole; empty when it cannot be read.
std::string readSmall(const std::string& path, int flags = 0) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > kMaxFileSize) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<ProcStat> readStat(pid_t pid) {
  const std::string text = readSmall(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may hold anything; the fields follow its last ')'.
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close_paren + 1));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string f; fields.size() < 20 && in >> f;) fields.push_back(f);
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  ProcStat stat{.state = fields[0][0]};
  const std::string& pgrp = fields[2];
  const std::string& start = fields[19];
  if (std::from_chars(pgrp.data(), pgrp.data() + pgrp.size(), stat.pgrp).ec != std::errc{} ||
      std::from_chars(start.data(), start.data() + start.size(), stat.start).ec != std::errc{}) {
    return std::nullopt;
  }
  return stat;
}

std::string bootId() {
  std::string id = readSmall("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Every process now running (ended ones waiting to be reaped left out) whose group is in
// `groups`: pid -> stat.
std::map<pid_t, ProcStat> membersOf(const std::set<pid_t>& groups) {
  std::map<pid_t, ProcStat> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
    const std::optional<ProcStat> stat = readStat(pid);
    if (stat && stat->state != 'Z' && stat->state != 'X' && groups.contains(stat->pgrp)) {
      members.emplace(pid, *stat);
    }
  }
  ::closedir(proc);
  return members;
}

// The recorded groups of the list's text, when it was written on this boot.
std::map<pid_t, unsigned long long> parseList(std::string_view text, std::string_view boot_id) {
  std::map<pid_t, unsigned long long> groups;
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return groups;
  if (!std::getline(in, line) || boot_id.empty() || line != fmt::format("boot {}", boot_id)) {
    return groups;
  }
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long leader = 0;
    unsigned long long start = 0;
    if (fields >> leader >> start && leader > 1 && leader <= INT32_MAX) {
      groups.emplace(static_cast<pid_t>(leader), start);
    }
  }
  return groups;
}

}  // namespace

model::Result<std::shared_ptr<GroupFile>> GroupFile::Open(const std::string& dir) {
  const std::string sep = dir.ends_with('/') ? "" : "/";
  const std::string lock_path = fmt::format("{}{}{}", dir, sep, kGroupLockName);
  auto fail = [&](std::string_view cause) {
    return model::Fail(fmt::format("process groups not recorded: {}: {}", lock_path, cause));
  };
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail("not a file of this user");
  }
  // Released by the system when this process ends, however it ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
      return fail("held by another running service (two services need different WORK_DIRs)");
    }
    return fail(base::ErrnoText(saved));
  }
  return std::shared_ptr<GroupFile>(
      new GroupFile(fmt::format("{}{}{}", dir, sep, kGroupFileName), fd));
}

GroupFile::GroupFile(std::string path, int lock_fd)
    : path_(std::move(path)), temp_path_(path_ + ".tmp"), boot_id_(bootId()), lock_fd_(lock_fd) {}

GroupFile::~GroupFile() { ::close(lock_fd_); }

Leftovers GroupFile::KillLeftovers(std::chrono::milliseconds wait) {
  // Only a file of this user, never one reached through a link, is believed.
  std::string text;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    ::close(fd);
    if (ours) text = readSmall(path_, O_NOFOLLOW);
  }
  const std::map<pid_t, unsigned long long> recorded = parseList(text, boot_id_);
  std::set<pid_t> killed;
  std::set<pid_t> leaderless;
  for (const auto& [leader, start] : recorded) {
    if (leader == ::getpid() || leader == ::getpgrp()) continue;
    if (const std::optional<ProcStat> stat = readStat(leader)) {
      // A leader with another start time is another process: the id was reused, which the
      // system does only once the old group is empty.
      if (stat->start == start) killed.insert(leader);
    } else {
      leaderless.insert(leader);
    }
  }
  // Leader gone: its id stays unused while the group has members, so members that started
  // no earlier than the leader are taken as its group's.
  for (const auto& [pid, stat] : membersOf(leaderless)) {
    if (stat.start >= recorded.at(stat.pgrp)) killed.insert(stat.pgrp);
  }
  for (const pid_t group : killed) ::kill(-group, SIGKILL);
  Leftovers result{.killed = killed.size()};
  // They are not our children: their end shows in /proc. A process in an uninterruptible
  // wait may outlast the wait.
  const auto give_up = std::chrono::steady_clock::now() + wait;
  while (!killed.empty()) {
    result.still_running = membersOf(killed).size();
    if (result.still_running == 0 || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard lock(mu_);
  writeLocked();
  return result;
}

void GroupFile::Add(pid_t leader) {
  const std::optional<ProcStat> stat = readStat(leader);
  std::lock_guard lock(mu_);
  // Without a start time the group could not be told from a later process's: left out.
  if (!stat) return;
  groups_[leader] = stat->start;
  writeLocked();
}

void GroupFile::Remove(pid_t leader) {
  std::lock_guard lock(mu_);
  if (groups_.erase(leader) == 0) return;
  writeLocked();
}

void GroupFile::writeLocked() {
  std::string text = fmt::format("{}\nboot {}\n", kHeader, boot_id_);
  for (const auto& [leader, start] : groups_) text += fmt::format("{} {}\n", leader, start);
  // The page cache outlives a killed process, and a new boot makes the list void: no fsync.
  auto write_all = [&]() -> int {
    ::unlink(temp_path_.c_str());
    const int fd =
        ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int saved = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(temp_path_.c_str());
        return saved;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
      const int saved = errno;
      ::unlink(temp_path_.c_str());
      return saved;
    }
    return 0;
  };
  const int error = write_all();
  // One line per run of failures, not one per child.
  if (error != 0 && !write_failed_) {
    logging::Logf("failed to record process groups in {}: {}", path_, base::ErrnoText(error));
  }
  write_failed_ = error != 0;
}

namespace {
std::mutex installed_mu;
std::shared_ptr<GroupFile> installed;  // guarded by installed_mu
}  // namespace

void InstallGroupFile(std::shared_ptr<GroupFile> file) {
  std::lock_guard lock(installed_mu);
  installed = std::move(file);
}

RecordedGroup::RecordedGroup(pid_t leader) : leader_(leader) {
  {
    std::lock_guard lock(installed_mu);
    file_ = installed;
  }
  if (file_) file_->Add(leader_);
}

RecordedGroup::~RecordedGroup() {
  if (file_) file_->Remove(leader_);
}

void KillGroup(pid_t leader) {
  if (leader > 1) ::kill(-leader, SIGKILL);
}

}  // namespace korvane::executor
