#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::base {

// The lower-case hex digits of `bytes`, two per byte.
[[nodiscard]] std::string HexEncode(std::string_view bytes);
[[nodiscard]] std::string HexEncode(std::span<const unsigned char> bytes);

// The bytes that `hex` spells (digits of either case, two per byte); empty when it is not such
// a text.
[[nodiscard]] std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace korvane::base
