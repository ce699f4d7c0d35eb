#pragma once

// The built service run as a child process for reliability tests: its own working directory
// with the migrations and stand-in tools, restartable on the same database file, plus small
// blocking HTTP clients and readers of the child's memory and CPU use.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/testsupport.h"

namespace korvane::reliability {

using namespace std::chrono_literals;

// True when KORVANE_LONG_TESTS=1: the long variants run.
[[nodiscard]] bool LongTests();
// Raises this process's soft descriptor limit to its hard limit; returns the new soft limit.
std::uint64_t RaiseFileLimit();
// A connected loopback TCP socket (close-on-exec) with receive and send timeouts, or -1.
[[nodiscard]] int Connect(int port, std::chrono::milliseconds timeout = 5s);
// Writes all of `data`; false when the peer stopped taking it.
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes, an error, `limit` bytes or the socket's receive timeout.
[[nodiscard]] std::string ReadToClose(int fd, std::size_t limit = std::size_t{64} << 20);

using Reply = testsupport::HttpReply;

// One keep-alive connection that sends a request and reads one reply at a time.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = 10s);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Empty when the connection failed or the reply could not be read; the connection is then
  // reopened on the next call.
  std::optional<Reply> Request(const std::string& method, const std::string& target,
                               const std::string& body = "");

 private:
  bool readReply(Reply& reply);
  bool fill();

  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string in_;
};

// A request on its own connection.
std::optional<Reply> Request(int port, const std::string& method, const std::string& target,
                             const std::string& body = "");

// Applies the migrations to a fresh database at `db` and inserts one row with `id`.
void PlantRow(const std::filesystem::path& db, std::int64_t id, const std::string& url,
              const std::string& status);
// The result of PRAGMA integrity_check on the file ("ok" when sound).
[[nodiscard]] std::string IntegrityCheck(const std::filesystem::path& db);
// Number of rows in repos, -1 on error.
[[nodiscard]] std::int64_t CountRows(const std::filesystem::path& db);

struct StartOptions {
  std::map<std::string, std::string> env{};  // added to or replacing the defaults
  std::uint64_t nofile = 0;                  // RLIMIT_NOFILE of the child when not 0
};

// The service in a temp working directory (migrations copied in, stand-in docker and kubectl
// first on PATH), its log kept over restarts. Killed with SIGKILL by the destructor if still
// running.
class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path bin() const { return dir_.path() / "bin"; }
  [[nodiscard]] std::filesystem::path dbPath() const { return dir_.path() / "korvane.db"; }
  [[nodiscard]] int port() const { return process_.Port(); }
  [[nodiscard]] pid_t pid() const { return process_.Pid(); }
  // A stand-in executable in bin/ with a /bin/sh body.
  void Tool(const std::string& name, std::string_view body) const;

  // Starts the binary; defaults: HTTP_PORT, RECONCILE_TICK=1, PATH=bin:/usr/bin:/bin, TZ=UTC.
  void Start(const StartOptions& options = {});
  // Start and wait until /health answers; false (with the log in the failure) on timeout.
  [[nodiscard]] bool StartHealthy(const StartOptions& options = {},
                                  std::chrono::milliseconds limit = 15s);
  // SIGKILL and reap.
  void Kill();
  // SIGTERM; the exit status, or -1 when it did not end within `limit`.
  int Stop(std::chrono::milliseconds limit = 10s);
  // True when /health answers 200 {"status":"ok"} on a new connection within `limit`.
  [[nodiscard]] bool Healthy(std::chrono::milliseconds limit = 2s) const;
  // VmRSS of the running process in KiB, or -1.
  [[nodiscard]] long RssKiB() const;
  // The highest VmRSS of the process so far (VmHWM) in KiB, or -1.
  [[nodiscard]] long PeakRssKiB() const;
  // User plus system CPU time of the running process, in clock ticks.
  [[nodiscard]] long CpuTicks() const;
  // Number of open descriptors of the running process.
  [[nodiscard]] long OpenFiles() const;
  // What the service wrote to standard error (all runs).
  [[nodiscard]] std::string Log() const;
  // The record's status through GET /api/repos/{id}.
  [[nodiscard]] std::string Status(std::int64_t id) const;

 private:
  testsupport::TempDir dir_;
  testsupport::ServiceProcess process_;
};

}  // namespace korvane::reliability
