/*
 * Counts repos per stored status with one grouped query, handing the call to the PostgreSQL
 * version when the handle has that backend and otherwise stepping a SQLite statement.
 */
#include "internal/db/status_counts.h"

#include <variant>

#include "internal/db/postgres/stores.h"
#include "internal/db/sqlite/statement.h"

namespace korvane::db {

model::Result<std::vector<std::pair<std::string, std::int64_t>>> CountByStatus(Database& db) {
  // Errors from this branch return as they come; the prefix below is added only on the SQLite
  // path.
  if (PgDatabase* pg = db.postgres()) return pgstore::CountByStatus(*pg);
  auto fail = [](const model::Error& cause) {
    return std::unexpected(model::Error::Wrap("failed to count repos by status", cause));
  };
  // The status index covers the query: no record is read.
  model::Result<Statement> stmt =
      db.Prepare("SELECT status, COUNT(*) FROM repos GROUP BY status ORDER BY status");
  if (!stmt) return fail(stmt.error());
  // Stays empty, without an error, when repos has no rows.
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (;;) {
    model::Result<bool> row = stmt->Step();
    // A failure partway discards the counts gathered so far.
    if (!row) return fail(row.error());
    if (!*row) break;
    model::Result<Value> status = stmt->Column(0);
    model::Result<Value> n = stmt->Column(1);
    if (!status) return fail(status.error());
    if (!n) return fail(n.error());
    const auto* text = std::get_if<std::string>(&*status);
    const auto* count = std::get_if<std::int64_t>(&*n);
    // The sum of the counts can therefore be less than the number of rows.
    if (text == nullptr || count == nullptr) continue;  // a status stored as something else
    counts.emplace_back(*text, *count);
  }
  return counts;
}

}  // namespace korvane::db
