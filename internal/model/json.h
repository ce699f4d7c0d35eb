#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::model::json {

// Appends `s` as a JSON string literal with the service's HTML-safe escaping: \" \\ \b \f \n \r
// \t; other control bytes, <, > and & as \u00XX (lower-case hex); U+2028 and U+2029 escaped;
// every byte that is not part of valid UTF-8 as \ufffd; everything else unchanged.
void AppendString(std::string& out, std::string_view s);

// `s` as a JSON string literal.
[[nodiscard]] std::string Quote(std::string_view s);

inline void AppendInt(std::string& out, std::int64_t v) { out += std::to_string(v); }

}  // namespace korvane::model::json
