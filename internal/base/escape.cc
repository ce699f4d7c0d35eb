/*
 * Turns one byte into its backslash escape: the switch handles bytes with a letter form, and what
 * breaks out of it is either refused or written in hex.
 */
#include "internal/base/escape.h"

namespace korvane::base {

bool AppendAsciiEscape(std::string& out, unsigned char c, ControlNames names) {
  const bool all = names == ControlNames::kAll;
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\a':
      if (all) {
        out += "\\a";
        return true;
      }
      break;
    case '\b':
      if (all) {
        out += "\\b";
        return true;
      }
      break;
    case '\f':
      if (all) {
        out += "\\f";
        return true;
      }
      break;
    case '\v':
      if (all) {
        out += "\\v";
        return true;
      }
      break;
    default:
      break;
  }
  // Bytes from 0x80 up leave here too, so the hex form covers only the control characters and DEL:
  // 0x1B splits into 1 and b, giving \x1b.
  if (c >= 0x20 && c != 0x7F) return false;
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
  return true;
}

}  // namespace korvane::base
