#include "tests/support/pg_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/testsupport.h"

extern char** environ;

namespace korvane::testsupport {

namespace {

constexpr std::string_view kDefaultBinDir = "/usr/lib/postgresql/15/bin";
constexpr std::string_view kSuperuser = "korvane";
constexpr int kStartAttempts = 5;

std::string binDir() {
  const char* dir = std::getenv("PG_BINDIR");
  return dir && *dir ? std::string(dir) : std::string(kDefaultBinDir);
}

std::string readFrom(const std::string& path, std::uintmax_t offset = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::string trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The environment for the server's tools: ours without the PG* variables (a PGHOST or
// PGDATA of the caller must not redirect them), messages in the C locale.
std::vector<std::string> toolEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    if (var.starts_with("PG") || var.starts_with("LC_ALL=")) continue;
    env.emplace_back(var);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

struct Exit {
  int status = -1;  // exit status, 128 + signal when killed
  std::string output{};
};

// Runs `argv` with the working directory `cwd`, standard output and error into `out`, no
// descriptor of ours beyond 0 to 2; waits for it.
model::Result<Exit> run(const std::vector<std::string>& argv, const std::string& cwd,
                        const std::string& out) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings = toolEnvironment();
  std::vector<char*> env;
  for (std::string& var : env_strings) env.push_back(var.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(model::Error{"cannot run " + argv[0] + ": " + std::strerror(rc)});
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(model::Error{"waitpid failed"});
  }
  Exit exit;
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exit.output = readFrom(out);
  return exit;
}

// Runs one of the server's tools in `dir`, as "postgres" when `as_postgres`.
model::Result<Exit> runTool(bool as_postgres, const std::string& dir,
                            std::vector<std::string> argv) {
  if (as_postgres) argv.insert(argv.begin(), {"/sbin/runuser", "-u", "postgres", "--"});
  return run(argv, dir, dir + "/tool.out");
}

// A libpq connection, closed when destroyed.
struct Conn {
  PGconn* conn = nullptr;
  ~Conn() { PQfinish(conn); }
};

model::Result<PgServer::Rows> query(const std::string& conninfo, std::string_view sql) {
  Conn c{PQconnectdb(conninfo.c_str())};
  if (PQstatus(c.conn) != CONNECTION_OK) {
    return std::unexpected(model::Error{"connect: " + trim(PQerrorMessage(c.conn))});
  }
  PGresult* result = PQexec(c.conn, std::string(sql).c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string why = trim(PQerrorMessage(c.conn));
    PQclear(result);
    return std::unexpected(model::Error{why});
  }
  PgServer::Rows rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int col = 0; col < PQnfields(result); ++col) {
      if (PQgetisnull(result, r, col)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result, r, col), PQgetlength(result, r, col)));
      }
    }
  }
  PQclear(result);
  return rows;
}

// The first line of the data directory's postmaster.pid: the server's process id.
pid_t postmasterPid(const std::string& data) {
  std::ifstream in(data + "/postmaster.pid");
  long pid = -1;
  if (!(in >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

// Starts a watcher in its own session that waits on the read end of a pipe. When this
// process ends in any way (a crash, a timeout's kill) the pipe closes and the watcher stops
// the server at once and removes its directory; a clean end writes "done" first, and the
// watcher leaves. So no server outlives its test binary. The write end, or -1.
int startWatcher(const std::string& dir) {
  static constexpr const char* kScript =
      "read -r word; [ \"$word\" = done ] && exit 0\n"
      "pid=$(head -n 1 \"$1/data/postmaster.pid\" 2>/dev/null)\n"
      "if [ -n \"$pid\" ]; then\n"
      "  kill -QUIT \"$pid\" 2>/dev/null; i=0\n"
      "  while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done\n"
      "  kill -KILL \"$pid\" 2>/dev/null\n"
      "fi\n"
      "rm -rf \"$1\"\n";
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string sh = "/bin/sh", c = "-c", script = kScript, name = "pg-watcher", arg = dir;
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
  // The watcher runs on after us; its exit is reaped by whoever inherits it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return fds[1];
}

// A copy of a cluster just made by initdb, kept between test binaries because copying it
// takes a fraction of initdb's time. It lives in a directory that only this user may enter
// (anything else found under that name is not used), per server binary directory. Empty
// when there is none to use.
std::string clusterCache() {
  const std::string dir = ::testing::TempDir() + "korvane-pg-cache-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return "";
  }
  return dir + "/cluster-v1-" + std::to_string(std::hash<std::string>{}(binDir()));
}

// Copies the kept cluster to `data` (owners and modes as they are); false when there is none
// or the copy failed, and then `data` does not exist.
bool copyCluster(const std::string& cache, const std::string& data, const std::string& dir) {
  if (cache.empty() || !Exists(cache + "/PG_VERSION")) return false;
  model::Result<Exit> cp = run({"/bin/cp", "-a", cache, data}, dir, dir + "/tool.out");
  if (cp && cp->status == 0) return true;
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  return false;
}

// Keeps a copy of the new cluster at `data` for later servers: copied under a name of its
// own, then renamed, so a cluster under the kept name is always complete.
void keepCluster(const std::string& cache, const std::string& data, const std::string& dir) {
  if (cache.empty() || Exists(cache)) return;
  const std::string partial = cache + ".partial-" + std::to_string(::getpid());
  model::Result<Exit> cp = run({"/bin/cp", "-a", data, partial}, dir, dir + "/tool.out");
  // Another binary may have kept one first; then this copy goes.
  if (!cp || cp->status != 0 || ::rename(partial.c_str(), cache.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(partial, ec);
  }
}

}  // namespace

model::Result<std::unique_ptr<PgServer>> PgServer::Start() {
  std::unique_ptr<PgServer> server(new PgServer());
  server->user_ = std::string(kSuperuser);
  auto fail = [&](std::string_view step, const std::string& why) {
    return std::unexpected(
        model::Error{"PostgreSQL test server: " + std::string(step) + ": " + why});
  };

  if (::geteuid() == 0) {
    // The server refuses to run as root: its files and processes belong to "postgres".
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return fail("setup", "running as root and there is no user \"postgres\"");
    server->as_other_user_ = true;
    server->server_uid_ = pw->pw_uid;
    server->server_gid_ = pw->pw_gid;
  }
  std::string pattern = ::testing::TempDir() + "korvane-pg-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("setup", "mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  server->dir_ = pattern;
  server->watcher_fd_ = startWatcher(server->dir_);
  if (server->as_other_user_ &&
      ::chown(server->dir_.c_str(), server->server_uid_, server->server_gid_) != 0) {
    return fail("setup", "chown " + server->dir_ + ": " + std::strerror(errno));
  }

  const std::string initdb = binDir() + "/initdb";
  if (::access(initdb.c_str(), X_OK) != 0 || ::access((binDir() + "/pg_ctl").c_str(), X_OK) != 0) {
    return fail("initdb", initdb + " or pg_ctl is missing (install postgresql-15 with " +
                              "scripts/install-deps.sh, or set PG_BINDIR)");
  }
  const std::string data = server->dir_ + "/data";
  const std::string cache = clusterCache();
  if (!copyCluster(cache, data, server->dir_)) {
    // --no-sync: nothing here must survive a machine crash, and syncing the new cluster
    // would cost every test binary seconds.
    model::Result<Exit> init = runTool(server->as_other_user_, server->dir_,
                                       {initdb, "-D", data, "-A", "trust", "-E", "UTF8",
                                        "--locale=C", "-U", server->user_, "--no-sync"});
    if (!init) return fail("initdb", init.error().message);
    if (init->status != 0) {
      return fail("initdb", "exit status " + std::to_string(init->status) + ": " + init->output);
    }
    keepCluster(cache, data, server->dir_);
  }

  // A port that was free a moment ago may be taken by the time the server binds it; then
  // try another.
  model::Status started;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    started = server->startOn(FreePort());
    if (started || started.error().message.find("could not bind") == std::string::npos) break;
  }
  if (!started) return fail("pg_ctl start", started.error().message);

  model::Status created = server->Exec("CREATE DATABASE korvane", "postgres");
  if (!created) return fail("create database \"korvane\"", created.error().message);
  return server;
}

PgServer::~PgServer() {
  if (running_) (void)stop("immediate");
  if (running_ && pid_ > 0) ::kill(pid_, SIGKILL);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (watcher_fd_ >= 0) {
    (void)!::write(watcher_fd_, "done\n", 5);
    ::close(watcher_fd_);
  }
}

std::string PgServer::Conninfo(std::string_view dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + std::string(dbname) +
         " user=" + user_;
}

model::Result<std::string> PgServer::CreateDatabase(std::string_view name) {
  const bool plain =
      !name.empty() && name.size() <= 63 && std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
      });
  if (!plain) {
    return std::unexpected(
        model::Error{"database name \"" + std::string(name) + "\": use 1 to 63 of a-z, 0-9 and _"});
  }
  model::Status created = Exec("CREATE DATABASE \"" + std::string(name) + "\"", "postgres");
  if (!created) {
    return std::unexpected(
        model::Error{"create database \"" + std::string(name) + "\": " + created.error().message});
  }
  return Conninfo(name);
}

model::Status PgServer::Restart() {
  if (model::Status stopped = Stop(); !stopped) return stopped;
  return StartAgain();
}

model::Status PgServer::Stop() { return stop("fast"); }

model::Status PgServer::StartAgain() {
  if (running_) return std::unexpected(model::Error{"PostgreSQL test server: already running"});
  model::Status started = startOn(port_);
  if (!started) {
    return std::unexpected(
        model::Error{"PostgreSQL test server: pg_ctl start: " + started.error().message});
  }
  return {};
}

model::Status PgServer::Exec(std::string_view sql, std::string_view dbname) const {
  model::Result<Rows> rows = query(Conninfo(dbname), sql);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

model::Result<PgServer::Rows> PgServer::Query(std::string_view sql, std::string_view dbname) const {
  return query(Conninfo(dbname), sql);
}

model::Status PgServer::startOn(int port) {
  const std::string log = dir_ + "/server.log";
  const std::uintmax_t log_start = sizeOf(log);
  const std::string options =
      "-c listen_addresses=127.0.0.1 -p " + std::to_string(port) + " -k '" + dir_ + "' -c fsync=on";
  model::Result<Exit> ctl = runTool(as_other_user_, dir_,
                                    {binDir() + "/pg_ctl", "-D", dir_ + "/data", "-l", log, "-w",
                                     "-t", "60", "-o", options, "start"});
  if (!ctl) return std::unexpected(ctl.error());
  if (ctl->status != 0) {
    return std::unexpected(model::Error{"exit status " + std::to_string(ctl->status) + ": " +
                                        trim(ctl->output) + "\nserver log:\n" +
                                        trim(readFrom(log, log_start))});
  }
  port_ = port;
  pid_ = postmasterPid(dir_ + "/data");
  running_ = true;
  return {};
}

model::Status PgServer::stop(std::string_view mode) {
  if (!running_) return {};
  model::Result<Exit> ctl = runTool(as_other_user_, dir_,
                                    {binDir() + "/pg_ctl", "-D", dir_ + "/data", "-m",
                                     std::string(mode), "-w", "-t", "60", "stop"});
  if (!ctl) return std::unexpected(ctl.error());
  if (ctl->status != 0) {
    return std::unexpected(model::Error{"PostgreSQL test server: pg_ctl stop: exit status " +
                                        std::to_string(ctl->status) + ": " + trim(ctl->output)});
  }
  running_ = false;
  return {};
}

namespace {

// The shared server and why it could not start; stopped when the binary exits, only by the
// process that started it (a forked child that exits must not stop it).
struct Shared {
  std::once_flag once;
  std::unique_ptr<PgServer> server;
  std::string error;
  pid_t owner = ::getpid();
  ~Shared() {
    if (::getpid() != owner) (void)server.release();
  }
};

Shared& shared() {
  static Shared holder;
  return holder;
}

std::string testNamePart() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name;
  if (info == nullptr) return name;
  for (char ch : std::string(info->test_suite_name()) + "_" + info->name()) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c))
      name.push_back(static_cast<char>(std::tolower(c)));
    else
      name.push_back('_');
  }
  return name;
}

}  // namespace

PgServer* SharedPgServer() {
  Shared& holder = shared();
  std::call_once(holder.once, [&] {
    model::Result<std::unique_ptr<PgServer>> started = PgServer::Start();
    if (started) {
      holder.server = std::move(*started);
    } else {
      holder.error = started.error().message;
    }
  });
  if (!holder.server) {
    ADD_FAILURE() << holder.error;
    return nullptr;
  }
  return holder.server.get();
}

std::string FreshPgDatabase() {
  PgServer* server = SharedPgServer();
  if (server == nullptr) return "";
  static std::atomic<int> counter{0};
  std::string name =
      "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + testNamePart();
  name.resize(std::min<std::size_t>(name.size(), 63));
  model::Result<std::string> conninfo = server->CreateDatabase(name);
  if (!conninfo) {
    ADD_FAILURE() << conninfo.error().message;
    return "";
  }
  return *conninfo;
}

}  // namespace korvane::testsupport
