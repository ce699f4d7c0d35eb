/*
 * Runs a private Docker daemon and a password-protected registry for tests, with their state and
 * sockets under one short directory in /tmp. Start builds the parts in a fixed order: directory,
 * clean-up watcher, dockerd, imported base images, registry, login; the destructor takes them down
 * in reverse. External programs go through spawn, which runTool wraps for commands that finish and
 * StartEngine and StartRegistry use directly for daemons. The daemons' pid files are shared with
 * the watcher, which works from them when the test process can no longer clean up.
 * SharedDockerEngine keeps one instance per process for the tests to share.
 */
#include "tests/support/docker_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/testsupport.h"

extern char** environ;

namespace korvane::testsupport {

namespace {

using namespace std::chrono_literals;

// Debian's packages, as the test command installs them; KORVANE_TEST_<NAME> overrides one.
std::string tool(const char* variable, const char* path) {
  // A variable that is set but empty counts as unset, so the default path is used.
  const char* set = std::getenv(variable);
  return set && *set ? std::string(set) : std::string(path);
}
std::string dockerClient() { return tool("KORVANE_TEST_DOCKER", "/usr/bin/docker"); }
std::string dockerDaemon() { return tool("KORVANE_TEST_DOCKERD", "/usr/sbin/dockerd"); }
std::string registryServer() {
  return tool("KORVANE_TEST_DOCKER_REGISTRY", "/usr/bin/docker-registry");
}

// A file that is missing or can't be opened reads as an empty string. Callers build on that:
// StartEngine gets a log size of 0 before the first start, and StopEngine gets pid 0 when
// containerd left no pid file.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the end of the text, where a failing tool's last messages are. With the default, 3001
// bytes come back as "..." plus the last 3000.
std::string tail(const std::string& text, std::size_t bytes = 3000) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Our environment without DOCKER_* (a caller's DOCKER_HOST must never lead to another
// engine) and without the variables `extra` sets, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    if (var.starts_with("DOCKER_")) continue;
    // The name keeps its '=', so the match is on the whole name: with PATH=/x in `extra`, an
    // inherited PATH=/bin is dropped but PATHOLOGY=1 stays.
    const std::string_view name = var.substr(0, var.find('=') + 1);
    if (std::ranges::any_of(extra, [&](const std::string& e) { return e.starts_with(name); })) {
      continue;
    }
    env.emplace_back(*entry);
  }
  // Added after the filter, so a DOCKER_HOST given in `extra` gets through although inherited ones
  // don't.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// What spawn needs for one process. `env` is the complete environment, not an addition to ours, so
// callers pass it through environment() first.
struct SpawnSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string out;           // standard output and error go here (appended)
  bool own_session = false;  // a daemon: out of reach of signals to the test's group
  std::string stdin_path = "/dev/null";
};

// The child's pid, or an error naming the program.
model::Result<pid_t> spawn(const SpawnSpec& spec) {
  std::vector<char*> args;
  // These pointers lead into spec.argv, which must stay unchanged until posix_spawn returns. The
  // cast is for its signature, which takes char* without writing through it.
  for (const std::string& arg : spec.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = spec.env;
  std::vector<char*> env;
  for (std::string& var : env_strings) env.push_back(var.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, spec.stdin_path.c_str(), O_RDONLY, 0);
  // O_APPEND keeps the output of earlier runs, so a daemon's log grows across restarts. That is
  // why StartEngine notes the log's size before it starts one.
  posix_spawn_file_actions_addopen(&actions, 1, spec.out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // File actions run in the order they were added: descriptor 1 must already be the output file
  // when 2 becomes its copy, and the close from 3 upwards comes last. That close keeps the test's
  // own descriptors out of long-lived daemons.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (spec.own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno, hence strerror(rc).
  if (rc != 0) {
    return std::unexpected(model::Error{"cannot run " + spec.argv[0] + ": " + std::strerror(rc)});
  }
  return pid;
}

// Waits up to `limit` for `pid`: its status as ToolRun counts it, or -1 (then killed).
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // A death by signal is reported the way a shell does it: SIGKILL is 9, so the status is 128 +
    // 9 = 137. This keeps it apart from the -1 for a timeout.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // An interrupted call is tried again. Another error, such as ECHILD for a process that isn't
    // our child or was already reaped, can't improve by waiting.
    if (done < 0 && errno != EINTR) return -1;
    // Checked after the status, so a process that has ended is reported as such even when the
    // limit has just passed. The kill is followed by a blocking waitpid so that no zombie is left.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Runs a program to its end and collects its output through a file in `scratch`, which must exist.
// A file rather than a pipe means a talkative program can't block on a full buffer while waitFor
// is only polling.
ToolRun runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& scratch, std::chrono::milliseconds limit,
                const std::string& stdin_path = "/dev/null") {
  // Shared by all calls in the process and atomic, so concurrent runs in the same scratch
  // directory get different output files.
  static std::atomic<int> counter{0};
  const std::string out = scratch + "/tool-" + std::to_string(++counter) + ".out";
  ToolRun run;
  model::Result<pid_t> pid = spawn({.argv = argv,
                                    .env = environment(env),
                                    .out = out,
                                    .own_session = false,
                                    .stdin_path = stdin_path});
  // When the program could not be started, the reason takes the place of its output and the status
  // keeps ToolRun's initial value.
  if (!pid) {
    run.output = pid.error().message;
    return run;
  }
  run.status = waitFor(*pid, limit);
  // Read after a timeout too, so what the program wrote before it was killed still reaches the
  // failure message.
  run.output = readAll(out);
  ::unlink(out.c_str());
  return run;
}

// Stops a daemon whose pid is `pid`: SIGTERM, then SIGKILL after `grace`.
void stopProcess(pid_t pid, std::chrono::milliseconds grace, bool child) {
  // kill() gives 0 and negative pids a wider meaning: 0 is the caller's own process group and -1
  // is nearly every process. An unset pid must therefore never get that far.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!ProcessGone(pid) && std::chrono::steady_clock::now() < deadline) {
    // An ended child remains as a zombie until its parent collects it, so this lets the pid
    // disappear while the loop is still polling.
    if (child) ::waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  // Blocks until the killed child is collected. If the loop already did so, waitpid fails at once
  // with ECHILD, which does no harm.
  if (child) ::waitpid(pid, nullptr, 0);
}

// The clean-up watcher: in a session of its own, it waits on the read end of a pipe that only
// this process holds. When the pipe closes (the fixture's end, or this process dying in any
// way) it stops the registry, the engine, the engine's containerd and its shims, unmounts what
// is left under the directory and removes it. So nothing outlives its test process.
constexpr const char* kWatcherScript = R"sh(read -r word
d=$1
stop() {
  pid=$(head -n 1 "$1" 2>/dev/null)
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null; i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.1; i=$((i+1)); done
  kill -KILL "$pid" 2>/dev/null
}
stop "$d/registry.pid"
stop "$d/dockerd.pid"
stop "$d/x/containerd/containerd.pid"
for p in /proc/[0-9]*; do
  case "$(cat "$p/comm" 2>/dev/null)" in containerd-shim*) ;; *) continue ;; esac
  tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -qF "$d/" && kill -KILL "${p#/proc/}" 2>/dev/null
done
awk -v d="$d/" 'index($5, d) == 1 || $5 == substr(d, 1, length(d) - 1) { print $5 }' \
  /proc/self/mountinfo | sort -r | while read -r m; do umount -l "$m" 2>/dev/null; done
rm -rf --one-file-system "$d"
)sh";

// Returns the watcher's pid and hands the pipe's write end to the caller through `write_fd`, or
// returns -1 and leaves `write_fd` as it was. The caller must keep that descriptor open as long as
// the directory is in use, since closing it is the signal to clean up.
pid_t startWatcher(const std::string& dir, int& write_fd) {
  int fds[2];
  // The script's `read` ends only when the last copy of the write end is closed. Close-on-exec
  // keeps copies out of the programs this process starts; a daemon holding one would keep the
  // watcher waiting.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 0 doesn't inherit close-on-exec, so the shell can read from it.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Also covers the watcher's own copy of the write end, which would otherwise keep its `read`
  // from ever seeing the end of the pipe.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps a Ctrl-C or a signal to the test's process group from killing the
  // watcher together with the test it has to clean up after.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // After `sh -c script`, the next argument becomes $0 and the one after it $1. So
  // "docker-watcher" is only a name, and the script finds the directory in $1.
  std::string sh = "/bin/sh", c = "-c", script = kWatcherScript, name = "docker-watcher", arg = dir;
  char* argv[] = {sh.data(), c.data(), script.data(), name.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return -1;
  }
  write_fd = fds[1];
  return pid;
}

// Encodes credentials for the Basic authorization header. Three bytes become four characters, and
// a short last group is padded: "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast to unsigned char matters where char is signed: a byte from 0x80 up would be
    // sign-extended and spill ones into the other bits of `v`.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// The base images' root filesystems, made once per version of the script and kept between
// test processes in a directory only this user may enter. Empty on failure, with `why`.
std::string baseImageCache(const std::string& scratch, std::string& why) {
  const std::string script = (SourceDir() / "tests/support/base_images.sh").string();
  const std::string text = readAll(script);
  if (text.empty()) {
    why = "cannot read " + script;
    return "";
  }
  const std::string top = ::testing::TempDir() + "korvane-images-" + std::to_string(::geteuid());
  if (::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "mkdir " + top + ": " + std::strerror(errno);
    return "";
  }
  struct stat st {};
  // An existing path is accepted above, so it is checked here before use. lstat doesn't follow a
  // symbolic link, so a link fails the directory test, as do another owner and any permission for
  // group or others.
  if (::lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    why = top + " is not a private directory of this user";
    return "";
  }
  // A new script or a new version of a program it copies makes new images.
  std::string key = text;
  for (const char* program :
       {"/bin/busybox", "/usr/sbin/nginx", "/usr/bin/node", "/usr/bin/python3.11"}) {
    struct stat ps {};
    // A program that isn't installed adds nothing to the key, so installing it later changes the
    // key and leads to a new cache directory.
    if (::stat(program, &ps) == 0) key += std::to_string(ps.st_mtime) + std::to_string(ps.st_size);
  }
  const std::string cache = top + "/v" + std::to_string(std::hash<std::string>{}(key));
  // The `images` list marks a usable cache. The directory gets its final name only by the rename
  // below, after the script has succeeded, so a half-made one is not found here.
  if (Exists(cache + "/images")) return cache;
  // The pid keeps test processes that build at the same time apart. The name is a sibling of the
  // final one, so the rename stays within one file system and happens in a single step.
  const std::string partial = cache + ".partial-" + std::to_string(::getpid());
  ToolRun made = runTool({"/bin/sh", script, partial}, {}, scratch, 300s);
  // Renaming onto a directory that has content fails, so of two processes finishing together one
  // wins. The loser removes its own copy and uses the winner's.
  if (made.status != 0 || ::rename(partial.c_str(), cache.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(partial, ec);
    // Another process may have finished first.
    if (Exists(cache + "/images")) return cache;
    why = "base_images.sh: exit status " + std::to_string(made.status) + ": " + tail(made.output);
    return "";
  }
  return cache;
}

}  // namespace

// Each early return destroys `engine`, whose destructor stops what was started up to that point.
// Members are therefore set as soon as the thing they stand for exists.
model::Result<std::unique_ptr<DockerEngine>> DockerEngine::Start() {
  std::unique_ptr<DockerEngine> engine(new DockerEngine());
  auto fail = [](std::string_view step, const std::string& why) {
    return std::unexpected(model::Error{"Docker test engine: " + std::string(step) + ": " + why});
  };
  // Checked before anything is created, as are the programs below, so a missing requirement leaves
  // nothing to clean up.
  if (::geteuid() != 0) return fail("setup", "dockerd needs root; run the tests as root");
  for (const std::string& path :
       {dockerClient(), dockerDaemon(), registryServer(), std::string("/usr/bin/htpasswd")}) {
    if (::access(path.c_str(), X_OK) != 0) {
      return fail("setup", path + " is missing (scripts/test.sh installs docker.io, " +
                               "docker-registry and apache2-utils)");
    }
  }
  // A short path: the sockets under it must stay within the 108 bytes of a socket address.
  std::string pattern = "/tmp/kvd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("setup", "mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  engine->dir_ = pattern;
  // Comes before the first daemon, so that a test process dying at a later step still gets its
  // daemons stopped and its directory removed.
  engine->watcher_pid_ = startWatcher(engine->dir_, engine->watcher_fd_);
  if (engine->watcher_pid_ < 0) return fail("setup", "cannot start the clean-up watcher");
  const std::string& dir = engine->dir_;
  for (const char* sub : {"/bin", "/config", "/data", "/x", "/registry", "/scratch"}) {
    std::filesystem::create_directories(dir + sub);
  }
  std::error_code ec;
  std::filesystem::create_symlink(dockerClient(), dir + "/bin/docker", ec);
  if (ec) return fail("setup", "symlink " + dir + "/bin/docker: " + ec.message());

  if (model::Status s = engine->StartEngine(); !s) return fail("dockerd", s.error().message);
  if (model::Status s = engine->importBaseImages(); !s) {
    return fail("base images", s.error().message);
  }
  model::Status started;
  // A port from FreePort can be taken by another process before the registry binds it. Each
  // attempt uses a new port, and StartRegistry clears the pid of a failed one, so the next is not
  // refused as already running.
  for (int attempt = 0; attempt < 5; ++attempt) {
    started = engine->startRegistryOn(FreePort());
    if (started) break;
  }
  if (!started) return fail("docker-registry", started.error().message);
  // Stores the login in the client configuration that Docker() uses by default, so later pushes
  // and pulls need no credentials. The registry must be answering by now.
  ToolRun login = engine->Docker(
      {"login", "-u", std::string(kUser), "-p", std::string(kPassword), engine->Registry()}, 60s);
  if (login.status != 0) return fail("docker login", tail(login.output));
  return engine;
}

DockerEngine::~DockerEngine() {
  // Containers first, so that the engine's stop has nothing to wait for.
  if (engine_pid_ > 0) {
    // Lists stopped containers as well (-a), by id only (-q), one per line.
    ToolRun ids = Docker({"ps", "-aq"}, 30s);
    std::istringstream lines(ids.output);
    std::vector<std::string> rm = {"rm", "-f"};
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) rm.push_back(id);
    }
    // The list starts with the two words "rm" and "-f", so a size above 2 means there is at least
    // one container. After a failed `ps` the output may be an error text, which must not be passed
    // on as ids.
    if (ids.status == 0 && rm.size() > 2) (void)Docker(rm, 60s);
  }
  (void)StopRegistry();
  (void)StopEngine();
  // The watcher does the rest: leftover mounts and the directory.
  if (watcher_fd_ >= 0) ::close(watcher_fd_);
  // Waiting here means the directory is normally gone when the destructor returns. A watcher that
  // takes longer than 60 s is killed.
  if (watcher_pid_ > 0) (void)waitFor(watcher_pid_, 60s);
}

// With the directory made by Start, the socket path is 15 + 7 = 22 bytes, for example
// /tmp/kvd-ab12cd/d.sock.
std::string DockerEngine::Host() const { return "unix://" + dir_ + "/d.sock"; }

std::string DockerEngine::Registry() const { return "127.0.0.1:" + std::to_string(registry_port_); }

// The variables that make a `docker` command started elsewhere talk to this engine. BinDir comes
// first in PATH, so its `docker` wins over one found in `path`.
std::map<std::string, std::string> DockerEngine::Environment(std::string_view path) const {
  return {{"DOCKER_HOST", Host()},
          {"DOCKER_CONFIG", ConfigDir()},
          {"PATH", BinDir() + ":" + std::string(path)}};
}

// Runs the client against this engine whatever the caller's environment says. A non-empty
// `config_dir` replaces the default configuration, and with it the login made by Start.
ToolRun DockerEngine::Docker(const std::vector<std::string>& args, std::chrono::seconds limit,
                             const std::string& config_dir) const {
  std::vector<std::string> argv = {dockerClient()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(
      argv,
      {"DOCKER_HOST=" + Host(), "DOCKER_CONFIG=" + (config_dir.empty() ? ConfigDir() : config_dir)},
      dir_ + "/scratch", limit);
}

// Sends the registry's user and password with the request. Status 0 means that no reply came,
// which StartRegistry's polling takes as "not up yet".
std::pair<int, std::string> DockerEngine::RegistryGet(std::string_view path) const {
  const std::string auth =
      "Authorization: Basic " + base64(std::string(kUser) + ":" + std::string(kPassword));
  std::optional<HttpReply> reply = Request(registry_port_, "GET", path, "", {auth});
  if (!reply) return {0, ""};
  return {reply->status, reply->body};
}

// Can be called again after StopEngine: the data directory and the socket path stay the same.
// Success means that the daemon answers requests, not only that its process runs.
model::Status DockerEngine::StartEngine() {
  if (engine_pid_ > 0) return std::unexpected(model::Error{"already running"});
  const std::string log = dir_ + "/dockerd.log";
  // The log is appended to, so this offset limits the error texts below to what the current start
  // wrote.
  const std::size_t log_start = readAll(log).size();
  // Data, runtime state, pid file and socket are all placed under `dir_`, where the watcher looks
  // for them. The network options keep the daemon from creating a bridge or changing the host's
  // iptables rules.
  model::Result<pid_t> pid =
      spawn({.argv = {dockerDaemon(), "--data-root", dir_ + "/data", "--exec-root", dir_ + "/x",
                      "--pidfile", dir_ + "/dockerd.pid", "-H", Host(), "--bridge=none",
                      "--iptables=false", "--ip-masq=false", "--userland-proxy=false"},
             // Nothing is pulled: every registry but the test's own (on loopback) is behind
             // a proxy that refuses at once, so a build that tries fails fast, everywhere.
             .env = environment({"HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
                                 "NO_PROXY=127.0.0.1,localhost"}),
             .out = log,
             .own_session = true});
  if (!pid) return std::unexpected(pid.error());
  engine_pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (ProcessGone(engine_pid_)) {
      ::waitpid(engine_pid_, nullptr, 0);
      // Cleared so that StartEngine may be tried again and the destructor doesn't signal a pid
      // that is no longer ours.
      engine_pid_ = -1;
      return std::unexpected(model::Error{"dockerd ended at start; its log:\n" +
                                          tail(readAll(log).substr(log_start))});
    }
    // Asking for the server's version makes the client contact the daemon, so the command fails
    // until the socket answers.
    if (Docker({"version", "--format", "{{.Server.Version}}"}, 10s).status == 0) return {};
    // A probe may itself take up to 10 s, so the whole wait can run somewhat past 60 s. The pid is
    // kept on this path, which leaves the slow daemon for StopEngine to end.
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(model::Error{"dockerd did not answer within 60 s; its log:\n" +
                                          tail(readAll(log).substr(log_start))});
    }
    std::this_thread::sleep_for(100ms);
  }
}

model::Status DockerEngine::StopEngine() {
  if (engine_pid_ <= 0) return {};
  // Read before the stop, because the pid file may be gone once the daemon has ended. If it is
  // missing, the number below becomes 0 and the wait is skipped.
  const std::string containerd_pid = readAll(dir_ + "/x/containerd/containerd.pid");
  stopProcess(engine_pid_, 30s, true);
  engine_pid_ = -1;
  // dockerd stops the containerd it started; wait until it has.
  const pid_t containerd = static_cast<pid_t>(std::atol(containerd_pid.c_str()));
  if (containerd > 0 && !WaitFor([&] { return ProcessGone(containerd); }, 30s)) {
    ::kill(containerd, SIGKILL);
  }
  return {};
}

model::Status DockerEngine::importBaseImages() {
  std::string why;
  const std::string cache = baseImageCache(dir_ + "/scratch", why);
  if (cache.empty()) return std::unexpected(model::Error{why});
  std::istringstream lines(readAll(cache + "/images"));
  // The list holds pairs separated by white space: the entry "base demo:1" imports base.tar from
  // the cache under the name demo:1.
  for (std::string file, name; lines >> file >> name;) {
    // `docker import` takes a bare file system without image settings, so the search path and the
    // default command have to be given here for containers to start normally.
    ToolRun imported = Docker(
        {"import", "--change",
         "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "--change",
         "ENV NPM_CONFIG_UPDATE_NOTIFIER=false", "--change", "ENV PIP_DISABLE_PIP_VERSION_CHECK=1",
         "--change", "CMD [\"/bin/sh\"]", cache + "/" + file + ".tar", name},
        120s);
    if (imported.status != 0) {
      return std::unexpected(model::Error{"docker import " + name + ": " + tail(imported.output)});
    }
  }
  return {};
}

// Writes the password file and configuration for `port`, then starts the registry. Repeated calls
// overwrite both files, which is what the retries in Start depend on.
model::Status DockerEngine::startRegistryOn(int port) {
  const std::string reg = dir_ + "/registry";
  // -B selects bcrypt, the only hash the registry's htpasswd login accepts; -b takes the password
  // from the command line and -c creates the file anew.
  ToolRun hashed = runTool(
      {"/usr/bin/htpasswd", "-Bbc", reg + "/htpasswd", std::string(kUser), std::string(kPassword)},
      {}, dir_ + "/scratch", 30s);
  if (hashed.status != 0) {
    return std::unexpected(model::Error{"htpasswd: " + tail(hashed.output)});
  }
  // The temporary stream is closed at the end of this statement, so the configuration is complete
  // on disk before the registry reads it.
  std::ofstream(reg + "/config.yml") << "version: 0.1\n"
                                        "log:\n  level: info\n"
                                        "storage:\n  filesystem:\n    rootdirectory: "
                                     << reg << "/data\n  delete:\n    enabled: true\n"
                                     << "http:\n  addr: 127.0.0.1:" << port
                                     << "\n  secret: korvane-test\n"
                                        "auth:\n  htpasswd:\n    realm: korvane-test\n    path: "
                                     << reg << "/htpasswd\n";
  // Must be set before StartRegistry, whose readiness check connects to this port.
  registry_port_ = port;
  return StartRegistry();
}

// Uses the configuration left by startRegistryOn, so a restart after StopRegistry keeps the port
// and the stored images. It is ready once a GET of /v2/ with the credentials returns 200; a
// process that dies ends the wait early and counts as a failure.
model::Status DockerEngine::StartRegistry() {
  if (registry_pid_ > 0) return std::unexpected(model::Error{"already running"});
  const std::string log = dir_ + "/registry.log";
  model::Result<pid_t> pid =
      spawn({.argv = {registryServer(), "serve", dir_ + "/registry/config.yml"},
             .env = environment({}),
             .out = log,
             .own_session = true});
  if (!pid) return std::unexpected(pid.error());
  registry_pid_ = *pid;
  // dockerd writes its own pid file by option; for the registry it is written here, so that the
  // watcher can find and stop it.
  std::ofstream(dir_ + "/registry.pid") << registry_pid_ << "\n";
  // Up once /v2/ asks for credentials.
  if (WaitFor([&] { return ProcessGone(registry_pid_) || RegistryGet("/v2/").first == 200; },
              30s) &&
      !ProcessGone(registry_pid_)) {
    return {};
  }
  (void)StopRegistry();
  return std::unexpected(
      model::Error{"not answering on " + Registry() + "; its log:\n" + tail(readAll(log))});
}

model::Status DockerEngine::StopRegistry() {
  if (registry_pid_ <= 0) return {};
  stopProcess(registry_pid_, 10s, true);
  // The pid and its file go together: without the file the watcher skips the registry, and so
  // can't signal another process that was later given the same pid.
  registry_pid_ = -1;
  ::unlink((dir_ + "/registry.pid").c_str());
  return {};
}

std::string DockerEngine::EngineLog() const { return readAll(dir_ + "/dockerd.log"); }

namespace {

// Holds the process-wide engine, or the reason why there is none.
struct Shared {
  std::once_flag once;
  std::unique_ptr<DockerEngine> engine;
  std::string error;
  // Remembers which process created the holder. A forked child inherits a copy, and if it ran the
  // static destructors it would stop the engine its parent is still using, so there the pointer is
  // released without destroying the engine.
  pid_t owner = ::getpid();
  ~Shared() {
    if (::getpid() != owner) (void)engine.release();
  }
};

Shared& shared() {
  // Built on first use and destroyed at normal process exit, which is when the shared engine is
  // stopped.
  static Shared holder;
  return holder;
}

}  // namespace

// Starts the engine on the first call and returns the same one afterwards; the holder keeps
// ownership. A failed start is not repeated: later calls add the same failure to their own test
// and get a null pointer, which the caller must check.
DockerEngine* SharedDockerEngine() {
  Shared& holder = shared();
  std::call_once(holder.once, [&] {
    model::Result<std::unique_ptr<DockerEngine>> started = DockerEngine::Start();
    if (started) {
      holder.engine = std::move(*started);
    } else {
      holder.error = started.error().message;
    }
  });
  if (!holder.engine) {
    ADD_FAILURE() << holder.error;
    return nullptr;
  }
  return holder.engine.get();
}

}  // namespace korvane::testsupport
