#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/utf8.h"

namespace korvane::model::json {

// Appends `s` as a JSON string literal with the service's HTML-safe escaping: \" \\ \b \f \n \r
// \t; other control bytes, <, > and & as \u00XX (lower-case hex); U+2028 and U+2029 escaped;
// every byte that is not part of valid UTF-8 as \ufffd; everything else unchanged.
void AppendString(std::string& out, std::string_view s);

// `s` as a JSON string literal.
[[nodiscard]] std::string Quote(std::string_view s);

inline void AppendInt(std::string& out, std::int64_t v) { out += std::to_string(v); }

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
[[nodiscard]] inline std::size_t ValidUtf8Length(std::string_view s) {
  return base::DecodeUtf8(s).length;
}

}  // namespace korvane::model::json
