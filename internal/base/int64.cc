#include "internal/base/int64.h"

#include <limits>

namespace korvane::base {

std::expected<std::int64_t, ParseIntError> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(ParseIntError::kSyntax);
  // The magnitude is gathered unsigned, so that the minimum of the range parses too.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError::kSyntax);
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (overflow || value > (limit - d) / 10) {
      overflow = true;  // keep scanning: a bad character later still makes it kSyntax
      continue;
    }
    value = value * 10 + d;
  }
  if (overflow) return std::unexpected(ParseIntError::kRange);
  if (negative) return static_cast<std::int64_t>(~value + 1);
  return static_cast<std::int64_t>(value);
}

}  // namespace korvane::base
