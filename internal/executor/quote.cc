/*
 * Builds the quoted text in one pass, with separate paths for ASCII and for bytes from 0x80 up.
 * Valid UTF-8 is copied through unless it is a C1 control.
 */
#include "internal/executor/quote.h"

#include <fmt/format.h>

#include "internal/base/escape.h"
#include "internal/base/utf8.h"

namespace korvane::executor {

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const base::Utf8Char decoded = base::DecodeUtf8(text.substr(i));
      if (decoded.length == 0) {
        // Only this one byte is escaped, so decoding starts afresh at the next and a valid
        // character there is kept.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (decoded.code_point < 0xA0) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(decoded.code_point));  // C1
        i += decoded.length;
      } else {
        out.append(text.substr(i, decoded.length));
        i += decoded.length;
      }
      continue;
    }
    if (!base::AppendAsciiEscape(out, c, base::ControlNames::kAll)) out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace korvane::executor
