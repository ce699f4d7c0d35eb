/*
 * Turns the cells of one result row into typed fields, one column per call, from left to right.
 * The calls share a running column index, so they must come in the order of the SELECT list. The
 * plain readers refuse NULL, while the optional ones turn it into an empty value.
 */
#include "internal/db/postgres/scan.h"

#include <fmt/format.h>

#include "internal/base/hex.h"

namespace korvane::db {

using model::Error;
using model::Status;

// A column beyond the given names is reported with an empty name instead of reading past the span.
std::unexpected<Error> PgRowScanner::fail(int col, std::string_view detail) const {
  const std::string_view name =
      col < static_cast<int>(names_.size()) ? names_[static_cast<std::size_t>(col)] : "";
  return std::unexpected(
      Error{fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, name, detail)});
}

Status PgRowScanner::Int64(std::int64_t& out) {
  // The index moves on before any check, so a failed read uses up its column too; `col` keeps the
  // number for the error.
  const int col = index_++;
  if (result_.IsNull(row_, col)) return fail(col, "cannot convert NULL to an integer");
  model::Result<std::int64_t> v = result_.Int64(row_, col);
  if (!v) return fail(col, "cannot convert text to an integer");
  out = *v;
  return {};
}

Status PgRowScanner::Text(std::string& out) {
  const int col = index_++;
  if (result_.IsNull(row_, col)) return fail(col, "cannot convert NULL to text");
  // Copied, so the field does not depend on the result's lifetime.
  out = std::string(result_.Text(row_, col));
  return {};
}

Status PgRowScanner::OptionalText(std::optional<std::string>& out) {
  out = result_.OptionalText(row_, index_++);
  return {};
}

Status PgRowScanner::Time(model::Time& out) {
  const int col = index_++;
  if (result_.IsNull(row_, col)) return fail(col, "cannot convert NULL to a time");
  out = model::ParseStoredTime(result_.Text(row_, col));
  return {};
}

Status PgRowScanner::OptionalTime(std::optional<model::Time>& out) {
  const int col = index_++;
  if (result_.IsNull(row_, col)) {
    out.reset();
  } else {
    out = model::ParseStoredTime(result_.Text(row_, col));
  }
  return {};
}

Status PgRowScanner::OptionalBytes(std::optional<std::string>& out) {
  const int col = index_++;
  if (result_.IsNull(row_, col)) {
    out.reset();
    return {};
  }
  // Two hex digits make one byte: "6869" becomes the two bytes "hi". Text that does not decode
  // fails and leaves `out` unchanged.
  std::optional<std::string> bytes = base::HexDecode(result_.Text(row_, col));
  if (!bytes) return fail(col, "cannot convert text to bytes");
  out = std::move(*bytes);
  return {};
}

}  // namespace korvane::db
