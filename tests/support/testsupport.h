#pragma once

// The one home of test helpers: temp dirs and files, a migrated database, waiting for a
// condition, environment and PATH overrides for stand-in tools, loopback ports and servers,
// and reading back the log events put into a sink. Linked by every test target.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/events/bus.h"

// Asserts that a model::Result or model::Status holds a value; on failure prints the
// expression and the error's text.
#define ASSERT_OK(expr)                                                           \
  do {                                                                            \
    auto&& result_ = (expr);                                                      \
    ASSERT_TRUE(result_.has_value()) << #expr << ": " << result_.error().message; \
  } while (0)

namespace korvane::testsupport {

// Polls `done` every 5 ms until it holds or `limit` passes; false on timeout.
[[nodiscard]] bool WaitFor(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A fresh directory under the test temp dir that outlives the test (for tests whose
// children may still write into it); removed when the test process exits.
[[nodiscard]] std::string MakeTempDir();

// Writes `content` to `path` (truncating) with mode `mode`.
void WriteFile(const std::filesystem::path& path, std::string_view content, unsigned mode = 0644);
// The whole file; empty when it cannot be read.
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);
// True when `path` names anything, a dangling symbolic link included.
[[nodiscard]] bool Exists(const std::filesystem::path& path);
// True when no process has the ID `pid` or it has ended and waits to be reaped (a zombie).
[[nodiscard]] bool ProcessGone(pid_t pid);
// The process ID written (as text) in the file at `path`, or 0 while there is none.
[[nodiscard]] pid_t PidInFile(const std::filesystem::path& path);
// Writes a /bin/sh script with mode 0755.
void WriteScript(const std::filesystem::path& path, std::string_view body);
// A stand-in for a command-line tool (docker, kubectl, git): a /bin/sh script that, on each
// call, records its arguments and optionally its standard input under `record`, prints what
// it is told and exits as told. It calls nothing through PATH, so it works with PATH set to
// its own directory alone.
struct StandIn {
  std::string name;              // the file name in the bin directory
  std::filesystem::path record;  // where the record files and the control files live
  // Arguments as one line per call, appended to <record>/<name>.calls; with `args_once`,
  // the last call's line alone, in <record>/<name>.args.
  bool args_once = false;
  bool read_stdin = false;  // the last call's standard input in <record>/<name>.stdin
  // Lines printed to stdout and stderr (empty: none); the shell expands them, so "$1"
  // names the first argument.
  std::string say{};
  std::string say_err{};
  // Control files <record>/<key>.sleep (present: sleep `sleep_seconds`) and <record>/<key>.exit
  // (its number is the exit status; 0 when missing). <key> is the first argument with
  // `per_subcommand`, else the tool's name.
  bool per_subcommand = false;
  int sleep_seconds = 30;
};
// Writes the stand-in to <bin>/<tool.name> with mode 0755.
void WriteStandIn(const std::filesystem::path& bin, const StandIn& tool);
// Runs a shell command line; returns its exit status.
int Shell(const std::string& command);
// The repository's source directory (KORVANE_SOURCE_DIR, else the working directory).
[[nodiscard]] std::filesystem::path SourceDir();
// The repository's migrations directory.
[[nodiscard]] std::filesystem::path MigrationsDir();
// Applies every migrations/*.sql file, in name order, to the SQLite file at `db` (created
// when missing), through the SQLite C API so that the result does not depend on the code
// under test. Throws std::runtime_error with SQLite's text on failure.
void ApplyMigrations(const std::filesystem::path& db);

// One row of the repos table, planted before the service starts (image_tag and last_error
// NULL).
struct RepoRow {
  std::int64_t id = 0;
  std::string repo_url{};
  std::string status = "deleted";
  std::string user_id = "u";
  std::string type = "python";
  std::string created_at = "2024-01-01 00:00:00+00:00";
  std::string updated_at = "2024-01-01 00:00:00+00:00";
};
// Applies the migrations to the SQLite file at `db` (created when missing) and inserts `row`.
// Throws std::runtime_error with SQLite's text on failure.
void PlantRow(const std::filesystem::path& db, const RepoRow& row);

// A SQLite file "test.db" in its own temp dir with the repository's migrations applied;
// both are removed by the destructor.
class MigratedDatabase {
 public:
  MigratedDatabase();
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "test.db"; }
  [[nodiscard]] std::string str() const { return path().string(); }

 private:
  TempDir dir_;
};

// Creates a bare repository with one commit at `path`; returns its file:// URL.
[[nodiscard]] std::string MakeBareRepo(const std::filesystem::path& path);
// Sets (or, with nullopt, unsets) an environment variable for the life of the object, then
// restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string key_;
  std::optional<std::string> old_;
};

// Sets TZ (and re-reads it with tzset) for its lifetime, then restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// Changes the working directory for its lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

// Puts `dir` first on PATH for its lifetime: stand-in tools there shadow the real ones.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir);

 private:
  ScopedEnv env_;
};
// A loopback TCP port that was free a moment ago.
[[nodiscard]] int FreePort();
// A TCP connection to 127.0.0.1:<port>: its descriptor, or -1 when connecting fails.
[[nodiscard]] int ConnectLoopback(int port);
// A TCP connection to `ip` (IPv4 or IPv6 text) and `port`: its descriptor, or -1.
[[nodiscard]] int ConnectTo(const std::string& ip, int port);
// A TCP server on a loopback port that accepts every connection and never answers nor
// closes one, until it is destroyed: a stalled remote.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] int Port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>".
  [[nodiscard]] std::string URL(std::string_view path) const;
  // Connections accepted so far.
  [[nodiscard]] std::size_t Accepted() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> accepted_;  // guarded by mu_
  std::jthread accepter_;
};

// The value of a string or integer key in a flat JSON record, unquoted; "<missing>" when
// absent.
[[nodiscard]] std::string Field(const std::string& json, const std::string& key);

// The header fields of an HTTP response head (status line first, lines ending in CRLF or LF):
// names in lower case, values without the spaces after the colon; a later field of the same
// name wins, lines without a colon are skipped.
[[nodiscard]] std::map<std::string, std::string> HeaderFields(std::string_view head);

// The bodies of the chunks in `raw` (a chunked body), as far as they are complete.
[[nodiscard]] std::string Dechunk(std::string_view raw);

// One HTTP response as read off the wire.
struct HttpReply {
  int status = 0;
  std::string head{};                            // status line and header lines, no blank line
  std::map<std::string, std::string> headers{};  // names in lower case
  std::string body{};                            // without the chunk framing when chunked
  std::string raw{};                             // every byte received
  bool close = false;                            // the server asked to close the connection
};
// One request on its own connection ("Connection: close", a Content-Length always), the reply
// read until the server closes. `headers` are extra "Name: value" lines. Empty when no
// complete response head came back.
[[nodiscard]] std::optional<HttpReply> Request(int port, std::string_view method,
                                               std::string_view target, std::string_view body = "",
                                               const std::vector<std::string>& headers = {});
// The same to `ip` (IPv4 or IPv6 text) instead of 127.0.0.1.
[[nodiscard]] std::optional<HttpReply> RequestTo(const std::string& ip, int port,
                                                 std::string_view method, std::string_view target,
                                                 std::string_view body = "",
                                                 const std::vector<std::string>& headers = {});

// Removes /tmp/repo-<id>, where the service clones record `id` by default; nothing when
// missing.
void RemoveCloneDir(std::int64_t id);

// Makes `dir` a working directory for the service: <dir>/bin (returned) for stand-in tools
// and, with `migrations`, a copy of the repository's migrations in <dir>/migrations.
std::filesystem::path PrepareServiceDir(const std::filesystem::path& dir, bool migrations = true);

// The built service binary as a child process in a working directory `dir`, its standard
// error in <dir>/stderr.log. Killed with SIGKILL by the destructor while still running.
struct ServiceOptions {
  std::vector<std::string> wrapper{};  // argv before the binary (an absolute path first)
  std::uint64_t address_space = 0;     // RLIMIT_AS of the child when not 0
  std::uint64_t nofile = 0;            // soft RLIMIT_NOFILE of the child when not 0
  bool append_log = false;             // keep the log of earlier runs instead of truncating
  // Standard input and output on /dev/null and no descriptor of the test beyond 0 to 2;
  // otherwise the child inherits them.
  bool detached = false;
};
class ServiceProcess {
 public:
  ServiceProcess(std::string binary, std::filesystem::path dir, int port);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The environment under the variables a Start is given: HTTP_PORT, RECONCILE_TICK=1,
  // PATH=<dir>/bin:/usr/bin:/bin and TZ=UTC. A test may change or erase entries.
  std::map<std::string, std::string> defaults;

  // Starts the binary with exactly `env` over `defaults` as its environment; returns at once.
  void Start(const std::map<std::string, std::string>& env = {},
             const ServiceOptions& options = {});
  // Until GET /health answers 200 on a new connection; false on timeout.
  [[nodiscard]] bool WaitHealthy(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits for the process to end: its exit status (128 + signal when killed by one), or -1
  // when it still runs after `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGTERM, then Wait.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends `signal` (without waiting).
  void Signal(int signal) const;
  // SIGKILL and reap; nothing when not running.
  void Kill();

  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& Dir() const { return dir_; }
  // Everything in <dir>/stderr.log.
  [[nodiscard]] std::string Log() const;
  // The log's lines, as written.
  [[nodiscard]] std::vector<std::string> LogLines() const;
  // True when a log line, without its "YYYY/MM/DD HH:MM:SS " prefix, equals `message`.
  [[nodiscard]] bool Logged(std::string_view message) const;
  // The record's "status" through GET /api/repos/{id}; "<no reply>" without an answer.
  [[nodiscard]] std::string Status(std::int64_t id) const;

 private:
  std::string binary_;
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// A repository ID unlikely to be used by another test process at the same time, so that
// clone directories under /tmp do not collide.
[[nodiscard]] std::int64_t UniqueRepoID();

struct LogLine {
  std::string message{};
  std::string tag_key{};  // the one key beside "message"
  std::string tag{};
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
// Takes every queued event; each must be a "log" event with "message" and one tag key.
[[nodiscard]] std::vector<LogLine> DrainLogs(events::Subscription& sink);
// Only the messages of one tag value, in order.
[[nodiscard]] std::vector<std::string> Messages(const std::vector<LogLine>& lines,
                                                std::string_view tag);

}  // namespace korvane::testsupport
