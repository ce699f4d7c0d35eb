// The previews store of a database, made on first use, so that each backend's database needs
// nothing of its own for it.
#include "internal/db/postgres/database.h"
#include "internal/db/preview_rows.h"
#include "internal/db/sqlite/database.h"

namespace korvane::db {

namespace {

// A database of neither backend: every call fails.
class NoPreviewStore final : public RowPreviewStore {
  model::Result<std::vector<TextRow>> query(std::string_view, std::span<const Arg>) const override {
    return model::Fail(model::ErrorKind::kUnavailable, "no previews on this database");
  }
  model::Result<std::int64_t> write(std::string_view, std::span<const Arg>) const override {
    return model::Fail(model::ErrorKind::kUnavailable, "no previews on this database");
  }
};

}  // namespace

PreviewStore& Database::Previews() {
  std::call_once(previews_once_, [this] {
    if (auto* lite = dynamic_cast<SqliteDatabase*>(this)) {
      previews_ = NewSqlitePreviewStore(*lite);
    } else if (auto* pg = dynamic_cast<PostgresDatabase*>(this)) {
      previews_ = NewPgPreviewStore(pg->pg());
    } else {
      previews_ = std::make_unique<NoPreviewStore>();
    }
  });
  return *previews_;
}

}  // namespace korvane::db
