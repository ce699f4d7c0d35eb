#pragma once

// A real PostgreSQL server for tests: a fresh cluster in a temporary directory on a free
// loopback port, run as an unprivileged user when the tests run as root, removed at the end.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/error.h"

namespace korvane::testsupport {

class PgServer {
 public:
  // initdb into a new temporary directory, then pg_ctl start on a free port of 127.0.0.1
  // (binaries from /usr/lib/postgresql/15/bin, or PG_BINDIR), with a database "korvane" owned
  // by the user the conninfo names. The error says which step failed and what it printed.
  [[nodiscard]] static model::Result<std::unique_ptr<PgServer>> Start();
  ~PgServer();  // stops the server (immediate mode) and removes its directory
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // "host=127.0.0.1 port=<port> dbname=korvane user=<user>", no password needed.
  [[nodiscard]] std::string Conninfo(std::string_view dbname = "korvane") const;
  [[nodiscard]] int Port() const { return port_; }
  // A new empty database on this server, for one test; its conninfo.
  [[nodiscard]] model::Result<std::string> CreateDatabase(std::string_view name);
  // pg_ctl stop -m fast, then start again on the same port.
  [[nodiscard]] model::Status Restart();
  [[nodiscard]] model::Status Stop();        // pg_ctl stop -m fast
  [[nodiscard]] model::Status StartAgain();  // start again after Stop, same port and data

  // Runs `sql` (one or more statements) on database `dbname` through libpq directly, apart
  // from the code under test: for setting up and inspecting a test's database.
  [[nodiscard]] model::Status Exec(std::string_view sql, std::string_view dbname = "korvane") const;
  // The rows of one query, NULL as nullopt.
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  [[nodiscard]] model::Result<Rows> Query(std::string_view sql,
                                          std::string_view dbname = "korvane") const;

  [[nodiscard]] bool Running() const { return running_; }
  // The server's main process while it runs, else -1.
  [[nodiscard]] pid_t PostmasterPid() const { return running_ ? pid_ : -1; }
  // The temporary directory: the data directory "data", the socket, "server.log".
  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  PgServer() = default;
  [[nodiscard]] model::Status startOn(int port);
  [[nodiscard]] model::Status stop(std::string_view mode);

  std::string dir_{};
  std::string user_{};
  int port_ = 0;
  bool running_ = false;
  pid_t pid_ = -1;
  uid_t server_uid_ = 0;  // the user the server runs as when the tests run as root
  gid_t server_gid_ = 0;
  bool as_other_user_ = false;
  int watcher_fd_ = -1;  // write end of the pipe the clean-up watcher waits on
};

// The server shared by one test binary: started on first use, stopped at exit. nullptr, with
// a GoogleTest failure saying why, when it cannot start.
[[nodiscard]] PgServer* SharedPgServer();

// A fresh database on the shared server with a unique name; its conninfo, or empty with a
// test failure saying why.
[[nodiscard]] std::string FreshPgDatabase();

}  // namespace korvane::testsupport
