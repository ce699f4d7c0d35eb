#pragma once

// Reading result rows of the PostgreSQL stores into record fields, with the same column
// errors as the SQLite stores' scanners.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/db/postgres/pg.h"
#include "internal/model/error.h"
#include "internal/model/time.h"

namespace korvane::db {

// Reads the columns of one row left to right; `names` are the selected columns' names, for
// the errors ("sql: Scan error on column index 7, name \"created_at\": ...").
class PgRowScanner {
 public:
  PgRowScanner(const PgResult& result, int row, std::span<const std::string_view> names)
      : result_(result), row_(row), names_(names) {}

  model::Status Int64(std::int64_t& out);
  model::Status Text(std::string& out);
  model::Status OptionalText(std::optional<std::string>& out);
  // A time in the stored text form; NULL fails.
  model::Status Time(model::Time& out);
  model::Status OptionalTime(std::optional<model::Time>& out);
  // A column selected as encode(<bytea>, 'hex'): its bytes; NULL stays empty.
  model::Status OptionalBytes(std::optional<std::string>& out);

 private:
  [[nodiscard]] std::unexpected<model::Error> fail(int col, std::string_view detail) const;

  const PgResult& result_;
  int row_;
  std::span<const std::string_view> names_;
  int index_ = 0;
};

}  // namespace korvane::db
