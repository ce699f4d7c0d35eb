// The SQLite body of the previews store: its statements run as written.
#include <variant>

#include "internal/db/preview_rows.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"

namespace korvane::db {

using model::Result;

namespace {

class SqlitePreviewStore final : public RowPreviewStore {
 public:
  explicit SqlitePreviewStore(SqliteDatabase& db) : db_(&db) {}

 private:
  // Steps the statement to its end and builds the full result in memory; a failure on a later row
  // discards the rows gathered so far.
  Result<std::vector<TextRow>> query(std::string_view sql,
                                     std::span<const Arg> args) const override {
    Result<Statement> stmt = db_->Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (model::Status s = stmt->BindAll(args); !s) return std::unexpected(s.error());
    std::vector<TextRow> rows;
    for (;;) {
      Result<bool> more = stmt->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      TextRow row;
      for (int col = 0; col < stmt->ColumnCount(); ++col) {
        Result<Value> v = stmt->Column(col);
        if (!v) return std::unexpected(v.error());
        // An integer 42 becomes the text "42", so callers parse numbers back out of the cells
        // themselves.
        if (const auto* i = std::get_if<std::int64_t>(&*v)) {
          row.emplace_back(std::to_string(*i));
        } else if (auto* s = std::get_if<std::string>(&*v)) {
          row.emplace_back(std::move(*s));
        } else {
          // Anything but an integer or text, NULL among them, still adds a default cell, so the
          // columns after it keep their positions.
          row.emplace_back();
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // A statement that matches no row is a success with 0, not an error.
  Result<std::int64_t> write(std::string_view sql, std::span<const Arg> args) const override {
    Result<ExecResult> res = db_->Exec(sql, args);
    if (!res) return std::unexpected(res.error());
    return res->rows_affected;
  }

  // Not owned: the database has to outlive the store.
  SqliteDatabase* db_;
};

}  // namespace

std::unique_ptr<PreviewStore> NewSqlitePreviewStore(SqliteDatabase& db) {
  return std::make_unique<SqlitePreviewStore>(db);
}

}  // namespace korvane::db
