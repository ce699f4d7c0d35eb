// The PostgreSQL body of the previews store: the statements with numbered placeholders.
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/db/postgres/database.h"
#include "internal/db/preview_rows.h"

namespace korvane::db {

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

class PgPreviewStore final : public RowPreviewStore {
 public:
  explicit PgPreviewStore(PgDatabase& pg) : pg_(pg) {}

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
