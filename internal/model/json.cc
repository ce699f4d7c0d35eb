#include "internal/model/json.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "internal/base/utf8.h"

namespace korvane::model::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// The bytes written as they are: printable ASCII but for the quote, the backslash and the
// three HTML characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

// The length of the run of plain bytes at the start of `s`, 16 bytes at a time while they
// are all plain (vector compares; the compiler picks the machine's instructions).
std::size_t plainRun(std::string_view s) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  std::size_t n = 0;
  for (; n + 16 <= s.size(); n += 16) {
    Bytes v;
    std::memcpy(&v, s.data() + n, 16);
    const Bytes escaped =
        (v < 0x20) | (v >= 0x80) | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
    std::uint64_t halves[2];
    std::memcpy(halves, &escaped, 16);
    if ((halves[0] | halves[1]) != 0) break;
  }
  while (n < s.size() && kPlain[static_cast<unsigned char>(s[n])]) ++n;
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of plain bytes goes in at once.
    if (const std::size_t run = plainRun(s.substr(i)); run > 0) {
      out.append(s.data() + i, run);
      i += run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = base::DecodeUtf8(s.substr(i)).length;
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        appendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

}  // namespace korvane::model::json
