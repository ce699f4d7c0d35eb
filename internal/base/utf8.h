#pragma once

#include <cstddef>
#include <string_view>

namespace korvane::base {

// One character decoded from the start of a text.
struct Utf8Char {
  std::size_t length = 0;  // bytes taken; 0 when the start is not valid UTF-8 (or empty)
  char32_t code_point = 0;
};

// Decodes the UTF-8 sequence at the start of `s` (an ASCII byte is a sequence of one).
// Overlong forms, surrogates, code points past U+10FFFF and cut sequences are invalid.
[[nodiscard]] Utf8Char DecodeUtf8(std::string_view s);

}  // namespace korvane::base
