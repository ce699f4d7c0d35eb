#pragma once

#include <memory>
#include <string>

#include "internal/model/error.h"

namespace korvane::db {

// The shared database handle: a pool of SQLite connections on one file, safe for use from
// many threads. Connections are opened on first use (read-write-create, serialized mode,
// busy_timeout 5000 ms, locking_mode NORMAL, synchronous NORMAL), so the file is created by
// the first statement that runs. Writes of this process are serialized so that they never
// fail each other with "database is locked".
class Database;

// Makes a handle for `path` (relative to the working directory unless absolute). Touches
// no file.
[[nodiscard]] model::Result<std::unique_ptr<Database>> Open(std::string path);

// Runs every ".sql" entry of "./migrations" in byte order of the names, logging
// "Running migration: <name>" before each. Errors: "failed to read migration directory: <cause>",
// "failed to run migration <name>: <cause>".
[[nodiscard]] model::Status Migrate(Database& db);
// Reads the file at `path` and runs it as one batch on one connection; the cause unchanged.
[[nodiscard]] model::Status runMigration(Database& db, const std::string& path);

}  // namespace korvane::db
