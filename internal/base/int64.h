#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace korvane::base {

enum class ParseIntError {
  kSyntax,  // empty, or anything but an optional sign and then digits
  kRange,   // well formed, but outside the signed 64-bit range
};

// `text` as a base-10 signed 64-bit integer: an optional "+" or "-", then ASCII digits only
// (no spaces, no prefix). A malformed text is kSyntax even when its digits also overflow.
[[nodiscard]] std::expected<std::int64_t, ParseIntError> ParseInt64(std::string_view text);

}  // namespace korvane::base
