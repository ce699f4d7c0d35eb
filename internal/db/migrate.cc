#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "internal/db/postgres/pg.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/os_error.h"
#include "internal/logging/log.h"

namespace korvane::db {

using model::Error;
using model::Result;
using model::Status;

namespace {

std::unexpected<Error> osError(std::string_view op, std::string_view path, int err) {
  return std::unexpected(Error{fmt::format("{} {}: {}", op, path, OSErrorText(err))});
}

// Every entry name of `dir` but "." and "..".
Result<std::vector<std::string>> listDir(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return osError("open", dir, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return osError("read", dir, err);
  return names;
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return osError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The part of the name from its last point on; empty when there is no point.
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// The path of entry `name` of `dir`, less a leading "./": "./migrations" gives
// "migrations/<name>", the form the errors show.
std::string entryPath(std::string_view dir, std::string_view name) {
  if (dir.starts_with("./") && dir.size() > 2) dir.remove_prefix(2);
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// Reads the file at `path` and runs it as one batch on one connection; the cause unchanged.
Status runMigration(SqliteDatabase& db, const std::string& path) {
  Result<std::string> content = readFile(path);
  if (!content) return std::unexpected(content.error());
  return db.ExecBatch(*content);
}

}  // namespace

Status MigratePostgres(PgDatabase& db, const std::string& dir) {
  Result<std::vector<std::string>> names = listDir(dir.c_str());
  if (!names)
    return std::unexpected(Error::Wrap("failed to read migration directory", names.error()));
  std::sort(names->begin(), names->end());
  Result<PgLease> conn = db.pool().Acquire();
  if (!conn) return std::unexpected(Error::Wrap("failed to connect to PostgreSQL", conn.error()));
  // Held on this connection for the whole run: instances starting together take turns, and
  // each finds the tables the first one made. Given up with the session if this process dies.
  constexpr std::string_view kLockSql = "SELECT pg_advisory_lock(7170001)";
  if (Result<PgResult> locked = (*conn)->Exec(kLockSql); !locked) {
    return std::unexpected(Error::Wrap("failed to lock migrations", locked.error()));
  }
  Status outcome;
  for (const std::string& name : *names) {
    if (extension(name) != ".sql") continue;
    logging::Logf("Running migration: {}", name);
    Result<std::string> content = readFile(entryPath(dir, name));
    Status s = content ? (*conn)->ExecScript(*content) : Status(std::unexpected(content.error()));
    if (!s) {
      outcome =
          std::unexpected(Error::Wrap(fmt::format("failed to run migration {}", name), s.error()));
      break;
    }
  }
  (void)(*conn)->Exec("SELECT pg_advisory_unlock(7170001)");
  return outcome;
}

Status MigratePostgresBelow(PgDatabase& db, const std::string& dir) {
  return MigratePostgres(db, entryPath(dir, std::string(kPostgresMigrationsSubdir)));
}

Status MigrateSqlite(SqliteDatabase& db, const std::string& dir) {
  Result<std::vector<std::string>> names = listDir(dir.c_str());
  if (!names)
    return std::unexpected(Error::Wrap("failed to read migration directory", names.error()));
  std::sort(names->begin(), names->end());  // byte order: std::string compares as unsigned char
  for (const std::string& name : *names) {
    if (extension(name) != ".sql") continue;
    logging::Logf("Running migration: {}", name);
    if (Status s = runMigration(db, entryPath(dir, name)); !s) {
      return std::unexpected(
          Error::Wrap(fmt::format("failed to run migration {}", name), s.error()));
    }
  }
  return {};
}

}  // namespace korvane::db
