#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/db/postgres/pg.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;

// The error of the first statement on a database at `path`, or "ok".
std::string openError(const std::string& path) {
  SqliteDatabase db(path);
  model::Result<Statement> stmt = db.Prepare("SELECT 1");
  return stmt ? "ok" : stmt.error().message;
}

// DATABASE_URL is taken only as a PostgreSQL URI or a libpq key=value string; the refusal
// names the setting and never shows the value, which may hold a password.
TEST(OpenErrorTest, DatabaseUrlIsAPostgresUriOrKeyValueString) {
  const std::string neither =
      "DATABASE_URL is neither a postgres:// or postgresql:// URI nor a libpq key=value "
      "connection string (host=... dbname=...)";
  const std::string bad_uri =
      "DATABASE_URL is not a valid PostgreSQL URI (postgres://user@host/dbname)";
  struct Case {
    std::string url;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {"postgres://korvane:hunter2@db.example:5432/korvane?sslmode=require", ""},
      {"postgresql://db/korvane", ""},
      {"postgresql:///korvane?host=/run/postgresql", ""},
      {"host=db.example port=5432 dbname=korvane user=k password=hunter2", ""},
      {"dbname = korvane  host='/run/postgresql'", ""},
      {"service=korvane", ""},
      {"mysql://root:hunter2@db.example/korvane",
       "DATABASE_URL has the scheme \"mysql\"; only postgres:// and postgresql:// URIs and libpq "
       "key=value connection strings (host=... dbname=...) are taken"},
      {"Postgres://db/korvane",
       "DATABASE_URL has the scheme \"Postgres\"; only postgres:// and postgresql:// URIs and "
       "libpq key=value connection strings (host=... dbname=...) are taken"},
      {"postgres://db/korvane?sslmode", bad_uri},
      {"postgres://db/korvane?hunter2", bad_uri},
      {"not a url at all", neither},
      {"korvane", neither},
      {"   ", neither},
      {"hunter2 host=db", neither},
      {"host=db hunter2", neither},
      {"host=db color=blue", neither},
      {"host='db", neither},
      {"=db", neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    model::Status s = CheckDatabaseURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message;
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
    EXPECT_EQ(s.error().message.find("hunter2"), std::string::npos);
  }
}

// Failures that stop the open whoever runs the test, root included: the reported description
// is the operating system's for the failure itself, in the usual form.
TEST(OpenErrorTest, TheFailureThatStoppedTheOpenIsNamed) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "plain", "not a directory");
  fs::create_directory(dir.path() / "sub");
  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {
      {"missing directory", dir.str() + "/missing/x.db",
       "unable to open database file: no such file or directory"},
      {"parent is a regular file", dir.str() + "/plain/x.db",
       "unable to open database file: not a directory"},
      {"name too long", dir.str() + "/" + std::string(300, 'n') + ".db",
       "unable to open database file: file name too long"},
      {"a directory", dir.str() + "/sub", "unable to open database file: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openError(c.path), c.want);
  }
  EXPECT_EQ(openError(dir.str() + "/fine.db"), "ok");
}

// A new database in a directory the process may not write: the read-write open is refused
// (permission denied), and that is the description reported, not the one of SQLite's
// read-only retry (the file does not exist). Root ignores permissions, so as root the open runs
// in a child that has become nobody.
TEST(OpenErrorTest, UnwritableDirectoryIsPermissionDenied) {
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path locked = dir.path() / "locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  const std::string path = (locked / "k.db").string();
  const std::string want = "unable to open database file: permission denied";
  if (::geteuid() != 0) {
    if (::access(locked.c_str(), W_OK) == 0) GTEST_SKIP() << "this user may write anywhere";
    EXPECT_EQ(openError(path), want);
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(3);
    }
    if (::access(locked.c_str(), W_OK) == 0) ::_exit(4);
    if (::access(locked.c_str(), X_OK) != 0) ::_exit(5);
    const std::string got = openError(path);
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "cannot run the open unprivileged here (child status " << WEXITSTATUS(status)
                 << ")";
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace korvane::db
