/*
 * Fixes the preview logic in one class and leaves only the running of statements to its
 * subclasses. The public methods build their SQL and arguments, then reach the backend through
 * query or write, mostly by way of the private helpers, which add the operation to an error.
 * Callers see just the PreviewStore interface, obtained from one of the factory functions at the
 * end.
 */
#pragma once

// The previews store above either backend: one body, each backend giving two ways to run its
// statements (written with "?" placeholders; the PostgreSQL body numbers them).

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/db/app_settings_rows.h"
#include "internal/db/store.h"

namespace korvane::db {

// Most methods are final, so that a backend cannot drift from the shared rules for status changes.
// The class declares no data members, and its methods are const because what changes is in the
// database.
class RowPreviewStore : public PreviewStore {
 public:
  model::Status Create(Preview& p, model::Time now) const final;
  model::Result<std::optional<Preview>> Get(std::int64_t repo_id,
                                            std::string_view name) const final;
  model::Result<std::optional<Preview>> GetById(std::int64_t id) const final;
  model::Result<std::vector<Preview>> List(std::int64_t repo_id) const final;
  model::Result<std::vector<Preview>> Live() const final;
  model::Result<std::int64_t> CountLive(std::int64_t repo_id) const final;
  model::Result<bool> UpdateIfStatus(const Preview& p, std::string_view expected, model::Time now,
                                     bool finish) const final;
  model::Result<bool> Redeploy(std::int64_t id, std::string_view ref, model::Time now) const final;
  model::Result<bool> TearDown(std::int64_t id, const std::optional<std::string>& note,
                               model::Time now) const final;
  model::Result<std::int64_t> FollowParent(std::int64_t repo_id, std::string_view status,
                                           const std::optional<std::string>& note,
                                           model::Time now) const final;
  // The one public method a backend may replace. The body here ignores `caps`, so limits passed in
  // it take effect only in an override that applies them.
  model::Result<bool> Claim(std::int64_t id, std::string_view instance, std::int64_t now_ms,
                            std::int64_t until_ms, ClaimCaps caps) const override;
  model::Status Release(std::int64_t id, std::string_view instance) const final;
  model::Status Renew(std::string_view instance, std::int64_t until_ms) const final;
  model::Result<std::int64_t> RecoverInterrupted() const final;

 protected:
  // Runs a read; every row, the backend's errors unwrapped. `sql` uses "?" placeholders.
  [[nodiscard]] virtual model::Result<std::vector<TextRow>> query(
      std::string_view sql, std::span<const Arg> args) const = 0;
  // Runs a write through the backend's write path; the rows it changed.
  [[nodiscard]] virtual model::Result<std::int64_t> write(std::string_view sql,
                                                          std::span<const Arg> args) const = 0;

 private:
  // Wants statements that select the full column list in its fixed order, as each row is converted
  // by position. Counts and other shapes go to query directly.
  [[nodiscard]] model::Result<std::vector<Preview>> rows(std::string_view operation,
                                                         std::string_view sql,
                                                         std::span<const Arg> args) const;
  // Returns 0 as a success, so each caller decides whether an unmatched row is a conflict, a false
  // or of no interest.
  [[nodiscard]] model::Result<std::int64_t> changed(std::string_view operation,
                                                    std::string_view sql,
                                                    std::span<const Arg> args) const;
};

// Forward declarations are enough for the factories' reference parameters and keep the backends'
// headers out of the files that include this one.
class SqliteDatabase;
class PgDatabase;
[[nodiscard]] std::unique_ptr<PreviewStore> NewSqlitePreviewStore(SqliteDatabase& db);
[[nodiscard]] std::unique_ptr<PreviewStore> NewPgPreviewStore(PgDatabase& pg);

}  // namespace korvane::db
