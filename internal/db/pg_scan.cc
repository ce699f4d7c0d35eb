#include "internal/db/pg_scan.h"

#include <fmt/format.h>

namespace korvane::db::pgstore {

using model::Error;
using model::Status;

std::unexpected<Error> PgRowScanner::fail(int col, std::string_view detail) const {
  const std::string_view name =
      col < static_cast<int>(names_.size()) ? names_[static_cast<std::size_t>(col)] : "";
  return std::unexpected(
      Error{fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, name, detail)});
}

Status PgRowScanner::Int64(std::int64_t& out) {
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

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Status PgRowScanner::OptionalBytes(std::optional<std::string>& out) {
  const int col = index_++;
  if (result_.IsNull(row_, col)) {
    out.reset();
    return {};
  }
  const std::string_view hex = result_.Text(row_, col);
  if (hex.size() % 2 != 0) return fail(col, "cannot convert text to bytes");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail(col, "cannot convert text to bytes");
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  out = std::move(bytes);
  return {};
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kDigits[b >> 4];
    hex[2 * i + 1] = kDigits[b & 0xf];
  }
  return hex;
}

}  // namespace korvane::db::pgstore
