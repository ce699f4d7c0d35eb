#include "internal/executor/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/deadline.h"
#include "internal/base/errno_text.h"
#include "internal/events/lanes.h"
#include "internal/events/line_events.h"
#include "internal/executor/output_mask.h"
#include "internal/executor/process_groups.h"
#include "internal/executor/quote.h"
#include "internal/executor/signals.h"
#include "internal/executor/start_guard.h"
#include "internal/model/redact.h"

extern char** environ;

namespace korvane::executor {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

model::Error systemError(std::string_view op, std::string_view path, int errnum) {
  if (path.empty()) return model::Error{fmt::format("{}: {}", op, base::ErrnoText(errnum))};
  return model::Error{fmt::format("{} {}: {}", op, path, base::ErrnoText(errnum))};
}

// Moves a close-on-exec descriptor above 2, so that dup2 onto 0-2 in the child never meets
// itself (which would leave the close-on-exec flag set).
bool liftAbove2(Fd& fd) {
  if (fd.Get() > 2) return true;
  const int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = Fd(moved);
  return true;
}

std::optional<model::Error> makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe2", "", errno);
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  if (!liftAbove2(read_end) || !liftAbove2(write_end)) return systemError("fcntl", "", errno);
  return std::nullopt;
}

// PATH search as a shell does it: the first directory holding an executable non-directory
// entry wins; an entry found without execute permission is still tried when nothing better
// exists, so that the refusal is reported with its path.
model::Result<std::string> lookPath(const std::string& cmd) {
  if (cmd.find('/') != std::string::npos) return cmd;
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "";
  std::optional<std::string> refused;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) dir = ".";  // an empty element is the working directory
    std::string candidate = fmt::format("{}/{}", dir, cmd);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return candidate;
    if (!refused) refused = std::move(candidate);
  }
  if (refused) return *refused;
  return model::Fail(fmt::format("exec: {}: executable file not found in $PATH", QuoteText(cmd)));
}

// Starts the child on the resolved `path` with argv[0] = cmd, descriptors 0-2 from the given
// ones and nothing else open, an empty signal mask, the default SIGPIPE action, and a process
// group of its own (joined before the program runs: posix_spawn returns once it has, so no
// kill can miss the group).
model::Result<pid_t> spawnChild(const std::string& path, const ChildSpec& spec, int in_fd,
                                int out_fd, int err_fd) {
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.cmd.c_str()));
  for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened elsewhere in the process without close-on-exec stay out too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // The inherited environment, with the extra entries replacing variables of their names.
  std::vector<char*> envp;
  if (!spec.extra_env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const bool replaced = std::ranges::any_of(spec.extra_env, [&](const std::string& extra) {
        const std::size_t eq = extra.find('=');
        return entry.starts_with(std::string_view(extra).substr(0, eq + 1));
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const std::string& extra : spec.extra_env)
      envp.push_back(const_cast<char*>(extra.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                               envp.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(systemError("fork/exec", path, rc));
  return pid;
}

// write() that turns a closed reader into EPIPE without raising SIGPIPE for the process:
// SIGPIPE is blocked for this thread only, and one raised by this write is taken back.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// The system takes each argument and environment entry up to its first NUL byte, so one that
// holds a NUL would reach the child cut short: refused before anything starts.
std::optional<model::Error> refuseNul(const ChildSpec& spec) {
  constexpr char kNul = '\0';
  if (spec.cmd.find(kNul) != std::string::npos) {
    return model::Error{fmt::format("exec: {}: name contains a NUL byte", QuoteText(spec.cmd))};
  }
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    if (spec.args[i].find(kNul) != std::string::npos) {
      return model::Error{
          fmt::format("exec: {}: argument {} contains a NUL byte", QuoteText(spec.cmd), i + 1)};
    }
  }
  for (const std::string& entry : spec.extra_env) {
    if (entry.find(kNul) != std::string::npos) {
      return model::Error{
          fmt::format("exec: {}: environment entry contains a NUL byte", QuoteText(spec.cmd))};
    }
  }
  return std::nullopt;
}

// The moment `limit` from now, or none when there is no limit or it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadlineAfter(std::chrono::seconds limit) {
  if (limit.count() <= 0) return std::nullopt;
  return base::Later(std::chrono::steady_clock::now(), limit);
}

}  // namespace

model::Status ChildEnding(int status, bool killed) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return killed ? model::Fail("context canceled") : model::Status{};
    return model::Fail(fmt::format("exit status {}", code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = fmt::format("signal: {}", SignalDescription(WTERMSIG(status)));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return model::Fail(std::move(text));
  }
  return model::Fail(fmt::format("wait status {}", status));
}

namespace {

struct OutputStream {
  Fd fd;
  LineSplitter splitter;
  std::string_view tag;
};

// After a stop, how long what the pipes still hold is read once the child has ended.
constexpr std::chrono::milliseconds kStoppedDrain{200};
// Events put into the sink at once, at most.
constexpr std::size_t kBatch = 64;
// Reads of one stream in a row while each fills the buffer, before polling again.
constexpr int kReadsPerWake = 4;

// One running child: pumps its standard input and output until the output ends (or the
// grace time after its exit runs out), then waits for it without reaping.
class ChildIO {
 public:
  ChildIO(events::Subscription& sink, std::int64_t repo_id, const ChildSpec& spec, pid_t pid)
      : sink_(sink), repo_id_(repo_id), spec_(spec), pid_(pid) {
#ifdef SYS_pidfd_open
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) pidfd_ = Fd(static_cast<int>(pidfd));
#endif
    // A sink whose reader keeps lanes gets the lines through one of them.
    if (std::shared_ptr<events::LaneHub> hub = events::LaneHub::For(sink)) lane_ = hub->Open();
  }
  ChildIO(const ChildIO&) = delete;
  ChildIO& operator=(const ChildIO&) = delete;
  // The lines put into a lane are all taken before the caller puts anything more into the
  // sink, so that they keep their place among its events.
  ~ChildIO() {
    if (lane_) lane_->Finish(kSinkWait);
  }

  // After a stop or at the deadline the child is killed: what it left in the pipes is read,
  // but a grandchild still holding them open gets no grace time, so stopping stays prompt.
  void Pump(OutputStream& out, OutputStream& err, Fd& in, const std::stop_token& stop,
            std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (in.Valid() && (!spec_.stdin_text || spec_.stdin_text->empty())) in.Reset();
    std::chrono::steady_clock::time_point give_up{};
    while (out.fd.Valid() || err.fd.Valid() || in.Valid()) {
      if (deadline && !exited_ && !timed_out_ && std::chrono::steady_clock::now() >= *deadline) {
        // The child stays unreaped until AwaitExit has seen it end, so the pid is still its.
        timed_out_ = true;
        KillGroup(pid_);
      }
      int timeout_ms = -1;
      const bool drain_only = exited_ && (stop.stop_requested() || timed_out_);
      if (drain_only) {
        // Bounded too: a grandchild may keep writing.
        if (std::chrono::steady_clock::now() - exited_at_ > kStoppedDrain) break;
        timeout_ms = 0;
      } else if (exited_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout_ms = static_cast<int>(left.count());
      } else if (!pidfd_.Valid()) {
        timeout_ms = 50;  // no process descriptor: look for the exit now and then
      }
      if (deadline && !exited_ && !timed_out_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        const int left_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
      }
      std::array<pollfd, 4> fds{};
      nfds_t n = 0;
      auto add = [&](const Fd& fd, short events) -> int {
        if (!fd.Valid()) return -1;
        fds[n] = pollfd{fd.Get(), events, 0};
        return static_cast<int>(n++);
      };
      const int out_i = add(out.fd, POLLIN);
      const int err_i = add(err.fd, POLLIN);
      const int in_i = add(in, POLLOUT);
      const int pid_i = exited_ ? -1 : add(pidfd_, POLLIN);
      int rc = timeout_ms != 0 && lane_ ? ::poll(fds.data(), n, 0) : 0;
      if (rc == 0) {
        // Before this thread waits for more output, the lines queued go to the reader.
        if (lane_) lane_->Wake();
        rc = ::poll(fds.data(), n, timeout_ms);
      }
      if (rc < 0 && errno != EINTR) break;
      if (drain_only && rc == 0) break;  // nothing more is buffered
      if (rc > 0) {
        if (out_i >= 0 && fds[out_i].revents != 0) readSome(out);
        if (err_i >= 0 && fds[err_i].revents != 0) readSome(err);
        if (in_i >= 0 && fds[in_i].revents != 0) writeSome(in);
        if (pid_i >= 0 && fds[pid_i].revents != 0) exited_ = true;
      }
      if (!exited_ && !pidfd_.Valid()) exited_ = hasExited();
      if (exited_ && give_up == std::chrono::steady_clock::time_point{}) {
        exited_at_ = std::chrono::steady_clock::now();
        give_up = exited_at_ + kOutputGrace;
      }
    }
  }

  // Blocks until the child has ended (a kill ends it; so does the deadline, for a child that
  // closed its output early); leaves it unreaped.
  void AwaitExit(std::optional<std::chrono::steady_clock::time_point> deadline) {
    while (deadline && !exited_ && !timed_out_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        KillGroup(pid_);
        break;
      }
      if (pidfd_.Valid()) {
        pollfd pfd{pidfd_.Get(), POLLIN, 0};
        const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        if (::poll(&pfd, 1, wait_ms) > 0) exited_ = true;
      } else {
        exited_ = hasExited();
        if (!exited_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
  }

  [[nodiscard]] int StdinError() const { return stdin_error_; }
  [[nodiscard]] bool TimedOut() const { return timed_out_; }

 private:
  [[nodiscard]] bool hasExited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Lines become events in `batch_`, which goes into the lane or the sink when it is full
  // and after every read, so no line waits for more output. The lines of one read share its
  // time (one clock reading per read).
  void emit(std::string_view line, std::string_view tag) {
    if (spec_.redact_url_passwords) line = model::RedactURLsInText(line, scratch_);
    line = MaskOutput(line, mask_scratch_);  // the running job's secret values
    batch_.push_back(maker_.Make(repo_id_, read_at_, line, spec_.tag_key, tag));
    if (batch_.size() >= kBatch) flush();
  }

  void flush() {
    if (lane_) {
      (void)lane_->Put(batch_, kSinkWait);  // an event without room in time is dropped
      batch_.clear();
      return;
    }
    std::size_t done = 0;
    while (done < batch_.size()) {
      done += sink_.PushMany(std::span<events::EventPtr>(batch_).subspan(done), {}, kSinkWait);
      // Short: closed (nothing more goes in), or one event found no room within kSinkWait
      // and is lost; the next ones get their own wait.
      if (done < batch_.size() && sink_.Closed()) break;
      if (done < batch_.size()) ++done;
    }
    batch_.clear();
  }

  // Reads what the pipe holds: again at once while reads fill the space offered (a bulk
  // writer), at most kReadsPerWake times, so that the other descriptors are not starved.
  void readSome(OutputStream& stream) {
    auto on_line = [&](std::string_view line) { emit(line, stream.tag); };
    for (int round = 0; round < kReadsPerWake; ++round) {
      const std::span<char> space = stream.splitter.WritableSpace();
      const ssize_t n = ::read(stream.fd.Get(), space.data(), space.size());
      if (n >= 0) read_at_ = model::Time::Now();
      if (n > 0) {
        stream.splitter.Commit(static_cast<std::size_t>(n), on_line);
        flush();
        if (static_cast<std::size_t>(n) < space.size()) return;
      } else if (n == 0) {
        stream.splitter.Finish(on_line);
        flush();
        stream.fd.Reset();
        return;
      } else {
        if (errno != EINTR && errno != EAGAIN) stream.fd.Reset();  // a read error ends it
        return;
      }
    }
  }

  void writeSome(Fd& in) {
    const std::string_view text = *spec_.stdin_text;
    const std::size_t chunk = std::min<std::size_t>(text.size() - stdin_off_, 65536);
    const ssize_t n = writeNoSigpipe(in.Get(), text.data() + stdin_off_, chunk);
    if (n > 0) {
      stdin_off_ += static_cast<std::size_t>(n);
      if (stdin_off_ == text.size()) in.Reset();
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      if (errno != EPIPE) stdin_error_ = errno;  // the child closing its input is fine
      in.Reset();
    }
  }

  events::Subscription& sink_;
  const std::int64_t repo_id_;
  const ChildSpec& spec_;
  const pid_t pid_;
  Fd pidfd_;
  bool exited_ = false;
  bool timed_out_ = false;
  std::chrono::steady_clock::time_point exited_at_{};
  std::size_t stdin_off_ = 0;
  int stdin_error_ = 0;
  std::vector<events::EventPtr> batch_;
  events::LineEventMaker maker_;
  std::shared_ptr<events::Lane> lane_;  // null: the lines go into the sink itself
  model::Time read_at_{};               // when the last read returned
  std::string scratch_;                 // a redacted line
  std::string mask_scratch_;            // a line with secret values masked
};

}  // namespace

std::expected<void, ChildError> RunChild(std::stop_token stop, events::Subscription& sink,
                                         std::int64_t repo_id, const ChildSpec& spec) {
  auto start_failed = [](model::Error error) {
    return std::unexpected(ChildError{.at_start = true, .error = std::move(error)});
  };
  if (stop.stop_requested()) return start_failed(model::Error{"context canceled"});
  if (std::optional<model::Error> refused = refuseNul(spec)) return start_failed(*refused);
  // A job whose claim is gone starts nothing more.
  if (model::Status allowed = CheckStart(); !allowed) return start_failed(allowed.error());

  Fd in_read, in_write;
  if (spec.stdin_text) {
    if (auto error = makePipe(in_read, in_write)) return start_failed(*error);
    // Only the writer's end is non-blocking; the child reads its end as usual.
    ::fcntl(in_write.Get(), F_SETFL, ::fcntl(in_write.Get(), F_GETFL) | O_NONBLOCK);
  } else {
    in_read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_read.Valid()) return start_failed(systemError("open", "/dev/null", errno));
    if (!liftAbove2(in_read)) return start_failed(systemError("fcntl", "", errno));
  }
  OutputStream out{.fd = Fd(), .splitter = {}, .tag = spec.stdout_tag};
  OutputStream err{.fd = Fd(), .splitter = {}, .tag = spec.stderr_tag};
  Fd out_write, err_write;
  if (auto error = makePipe(out.fd, out_write)) return start_failed(*error);
  if (auto error = makePipe(err.fd, err_write)) return start_failed(*error);
  // Our read ends never block, so that a read can be repeated until the pipe is empty.
  for (const Fd* fd : {&out.fd, &err.fd}) {
    ::fcntl(fd->Get(), F_SETFL, ::fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
  }

  model::Result<std::string> path = lookPath(spec.cmd);
  if (!path) return start_failed(path.error());
  model::Result<pid_t> pid =
      spawnChild(*path, spec, in_read.Get(), out_write.Get(), err_write.Get());
  if (!pid) return start_failed(pid.error());
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();
  // Listed in WORK_DIR until the group is killed and its leader reaped.
  const RecordedGroup recorded(*pid);

  std::atomic<bool> killed = false;
  bool timed_out = false;
  int stdin_error = 0;
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      deadlineAfter(spec.time_limit);
  {
    // The child stays unreaped while this callback can run, so its pid cannot be reused.
    std::stop_callback kill_child(stop, [&killed, child = *pid] {
      killed = true;
      KillGroup(child);
    });
    ChildIO io(sink, repo_id, spec, *pid);
    io.Pump(out, err, in_write, stop, deadline);
    io.AwaitExit(deadline);
    stdin_error = io.StdinError();
    timed_out = io.TimedOut();
  }
  // What the child started ends with it. Its leader, not reaped yet, keeps the group's id
  // from being reused meanwhile.
  KillGroup(*pid);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(ChildError{.error = systemError("wait", "", errno)});
    }
  }
  if (timed_out && !killed) {
    return std::unexpected(ChildError{
        .timed_out = true,
        .error = model::Error{fmt::format("timed out after {}s", spec.time_limit.count())}});
  }
  model::Status ending = ChildEnding(status, killed);
  if (!ending) return std::unexpected(ChildError{.error = ending.error()});
  if (stdin_error != 0) {
    return std::unexpected(ChildError{.error = systemError("write", "stdin", stdin_error)});
  }
  return {};
}

model::Status RunCmd(std::stop_token stop, events::Subscription& sink, std::int64_t repo_id,
                     const std::string& cmd, const std::vector<std::string>& args) {
  const ChildSpec spec{.cmd = cmd,
                       .args = args,
                       .stdin_text = std::nullopt,
                       .tag_key = "stream",
                       .stdout_tag = "stdout",
                       .stderr_tag = "stderr"};
  std::expected<void, ChildError> result = RunChild(std::move(stop), sink, repo_id, spec);
  if (!result) return std::unexpected(std::move(result.error().error));
  return {};
}

std::expected<void, ChildError> RunCmdLimited(std::stop_token stop, events::Subscription& sink,
                                              std::int64_t repo_id, const std::string& cmd,
                                              const std::vector<std::string>& args,
                                              std::chrono::seconds time_limit,
                                              std::vector<std::string> extra_env) {
  const ChildSpec spec{.cmd = cmd,
                       .args = args,
                       .stdin_text = std::nullopt,
                       .tag_key = "stream",
                       .stdout_tag = "stdout",
                       .stderr_tag = "stderr",
                       .time_limit = time_limit,
                       .extra_env = std::move(extra_env)};
  return RunChild(std::move(stop), sink, repo_id, spec);
}

}  // namespace korvane::executor
