/*
 * Asks the git program about a clone's checked-out commit and checks the answer before passing it
 * on. Both public functions go through gitOutput, which starts git in a process group of its own,
 * reads its output from a pipe, ends the group and reaps the child before judging the exit status.
 * They then refuse an answer whose hash part isHash does not accept.
 */
#include "internal/worker/commit_id.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/executor/process_groups.h"

extern char** environ;

namespace korvane::worker {
namespace {

model::Error failure(std::string_view cause, std::string_view command = "rev-parse") {
  return model::Error{fmt::format("git {} failed: {}", command, cause)};
}

bool isHash(std::string_view s) {
  if (s.size() < 4 || s.size() > 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The standard output of `git -C <dir> <args...>` (at most 4 KiB kept), no shell; an exit
// status other than 0 fails.
model::Result<std::string> gitOutput(const std::string& dir, std::vector<std::string> args) {
  // Kept for the error texts, since "git", "-C" and the directory are put in front of the
  // arguments below.
  const std::string command = args.front();
  int fds[2];
  // Close-on-exec keeps both ends out of other children; the copy that adddup2 makes as descriptor
  // 1 does not carry the flag, so git can write to it.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(failure(base::ErrnoText(errno), command));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), {"git", "-C", dir});
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn is done.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A process group of its own, recorded like every child of a job.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return std::unexpected(failure(base::ErrnoText(spawned), command));
  }
  const executor::RecordedGroup recorded(pid);
  std::string out;
  char buf[256];
  // End of file comes only once no process holds the write end, which is why the parent closed its
  // own copy above.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the limit is still read and dropped, or git could block on a full pipe and never
    // exit.
    if (out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Ended (not reaped yet, so the group's id is still its): what it started ends too.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  executor::KillGroup(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(failure(WIFEXITED(status)
                                       ? fmt::format("exit status {}", WEXITSTATUS(status))
                                       : std::string("killed by a signal"),
                                   command));
  }
  return out;
}

}  // namespace

model::Result<std::string> shortCommit(const std::string& dir) {
  model::Result<std::string> out = gitOutput(dir, {"rev-parse", "--short", "HEAD"});
  if (!out) return out;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  if (!isHash(*out)) return std::unexpected(failure("not a commit hash"));
  return out;
}

model::Result<HeadCommit> lastCommit(const std::string& dir) {
  model::Result<std::string> out = gitOutput(dir, {"log", "-1", "--format=%H%n%s"});
  if (!out) return std::unexpected(out.error());
  const std::size_t end = out->find('\n');
  const std::string hash = out->substr(0, end);
  // The format asks for the full hash, so only 40 digits will do here, while isHash alone would
  // also accept a short one.
  if (hash.size() != 40 || !isHash(hash))
    return std::unexpected(failure("not a commit hash", "log"));
  // Without a newline, end + 1 would wrap to 0 and the hash would come back as the subject.
  std::string subject = end == std::string::npos ? std::string() : out->substr(end + 1);
  while (!subject.empty() && (subject.back() == '\n' || subject.back() == '\r')) {
    subject.pop_back();
  }
  return HeadCommit{.hash = hash, .subject = CleanSubject(subject)};
}

}  // namespace korvane::worker
