#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"

namespace korvane::db {

// Lets a list read end early: `take` sees each record as it is read, before it is kept; when
// it answers false the read stops there (that record left out), the result is what was kept
// so far, and `stopped` is set. The PostgreSQL store has its whole result in hand before the
// first record goes through `take`, so there the memory of the read is spent already.
struct ListBound {
  std::function<bool(const model::Repo&)> take;
  bool stopped = false;
};

// The gateway to the table repos. Holds only a reference to the shared handle, which must
// outlive it. Thread-safe; no locking or version check between calls (the last write wins).
class RepoStore {
 public:
  explicit RepoStore(Database& db) : db_(&db) {}

  // True when the records are on PostgreSQL.
  [[nodiscard]] bool OnPostgres() const { return db_->postgres() != nullptr; }

  // Inserts `repo` with the current time as created_at and updated_at; on success sets
  // its id and both times. Errors: "failed to create repo: <cause>",
  // "failed to get last insert id: <cause>".
  [[nodiscard]] model::Status Create(model::Repo& repo) const;
  // "failed to get repo: <cause>"; the cause "sql: no rows in result set", of the kind
  // kNotFound, when no row has id (every other failure is of the kind kInternal).
  [[nodiscard]] model::Result<model::Repo> Get(std::int64_t id) const;
  // Stamps repo.updated_at with the current time (kept even on failure), then writes every
  // column but id and created_at. Errors: "failed to update repo: <cause>",
  // "failed to get rows affected: <cause>", "no rows affected, repo not found".
  [[nodiscard]] model::Status Update(model::Repo& repo) const;
  // Newest created_at first. "failed to list repos by status: <cause>",
  // "failed to scan repo row: <cause>", "error iterating repo rows: <cause>".
  // With `bound`, the read may end early (see ListBound).
  [[nodiscard]] model::Result<std::vector<model::Repo>> ListByStatus(
      std::string_view status, ListBound* bound = nullptr) const;
  // As ListByStatus, with "failed to list repos by user: <cause>".
  [[nodiscard]] model::Result<std::vector<model::Repo>> ListByUser(
      std::string_view user_id, ListBound* bound = nullptr) const;

 private:
  Database* db_;
};

[[nodiscard]] inline RepoStore NewRepoStore(Database& db) { return RepoStore(db); }

}  // namespace korvane::db
