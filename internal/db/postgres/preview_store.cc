// The PostgreSQL body of the previews store: the statements with numbered placeholders.
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/db/postgres/database.h"
#include "internal/db/preview_rows.h"

namespace korvane::db {

using model::Error;
using model::Result;

namespace {

// `sql` with each "?" numbered in order ($1, $2, ...); the texts hold no "?" of their own.
std::string numbered(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// A claim within caps ($6 per user, $7 in all; 0: none): taken only while the live claims of
// records and of other previews, in all and of the parent repository's user, stay below them.
// Run after kClaimCapLockSql in one transaction, as the records' capped claim.
constexpr std::string_view kCappedClaimSql = R"(
WITH live AS (
  SELECT COALESCE(user_id, '') AS owner FROM repos
  WHERE claimed_by IS NOT NULL AND lease_until >= now()
  UNION ALL
  SELECT COALESCE(r.user_id, '') FROM previews p LEFT JOIN repos r ON r.id = p.repo_id
  WHERE p.claimed_by IS NOT NULL AND p.lease_until >= $5 AND p.id <> $3
), mine AS (
  SELECT COALESCE((SELECT r.user_id FROM previews p JOIN repos r ON r.id = p.repo_id
                   WHERE p.id = $3), '') AS owner
)
UPDATE previews SET claimed_by = $1, lease_until = $2
WHERE id = $3 AND (claimed_by IS NULL OR claimed_by = $4 OR lease_until < $5)
  AND ($7::bigint <= 0 OR (SELECT count(*) FROM live) < $7::bigint)
  AND ($6::bigint <= 0 OR (SELECT owner FROM mine) = ''
       OR (SELECT count(*) FROM live l, mine m WHERE l.owner = m.owner) < $6::bigint)
)";

class PgPreviewStore final : public RowPreviewStore {
 public:
  explicit PgPreviewStore(PgDatabase& pg) : pg_(pg) {}

  Result<bool> Claim(std::int64_t id, std::string_view instance, std::int64_t now_ms,
                     std::int64_t until_ms, ClaimCaps caps) const override {
    if (caps.total <= 0 && caps.per_user <= 0) {
      return RowPreviewStore::Claim(id, instance, now_ms, until_ms, caps);
    }
    const Arg args[] = {instance, until_ms, id, instance, now_ms, caps.per_user, caps.total};
    Result<PgLease> conn = pg_.pool().Acquire();
    if (!conn) return std::unexpected(Error::Wrap("failed to claim preview", conn.error()));
    const PgStatement statements[] = {
        PgStatement{.sql = std::string(kClaimCapLockSql)},
        PgStatement{.sql = std::string(kCappedClaimSql), .args = OwnedArgs(args)}};
    Result<std::vector<PgResult>> results = (*conn)->ExecTransaction(statements);
    if (!results) return std::unexpected(Error::Wrap("failed to claim preview", results.error()));
    if (results->size() != 2) return model::Fail("failed to claim preview: no result");
    return (*results)[1].Affected() > 0;
  }

 private:
  // The numbered form of each statement, made once.
  const std::string& dialect(std::string_view sql) const {
    std::lock_guard lock(mu_);
    auto [it, added] = texts_.try_emplace(std::string(sql));
    if (added) it->second = numbered(sql);
    return it->second;
  }

  Result<std::vector<TextRow>> query(std::string_view sql,
                                     std::span<const Arg> args) const override {
    Result<PgResult> res = pg_.pool().Exec(dialect(sql), args);
    if (!res) return std::unexpected(res.error());
    std::vector<TextRow> rows;
    for (int row = 0; row < res->Rows(); ++row) {
      TextRow cells;
      for (int col = 0; col < res->Columns(); ++col) cells.push_back(res->OptionalText(row, col));
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  Result<std::int64_t> write(std::string_view sql, std::span<const Arg> args) const override {
    Result<PgResult> res = pg_.Write(dialect(sql), args);
    if (!res) return std::unexpected(res.error());
    return res->Affected();
  }

  PgDatabase& pg_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> texts_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<PreviewStore> NewPgPreviewStore(PgDatabase& pg) {
  return std::make_unique<PgPreviewStore>(pg);
}

}  // namespace korvane::db
