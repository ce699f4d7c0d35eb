/*
 * Checks and cleans short names byte by byte with plain ASCII comparisons, so the locale has no
 * effect. The one character test behind the checks also decides what SafePiece keeps, which is why
 * a cleaned piece always passes IsImageComponent.
 */
#include "internal/names/names.h"

namespace korvane::names {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsImageComponent(std::string_view text) {
  // Alternating runs: alphanumerics, then one separator ("." or "_" or "__" or "-"*), and
  // so on, starting and ending with alphanumerics.
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < text.size() && isLowerAlnum(text[i])) ++i;
    // Nothing was read since the last separator: empty text, a separator at either end, or two
    // that do not combine, as in "a._b".
    if (i == start) return false;
    if (i == text.size()) return true;
    if (text[i] == '.') {
      ++i;
    } else if (text[i] == '_') {
      ++i;
      if (i < text.size() && text[i] == '_') ++i;
    } else if (text[i] == '-') {
      while (i < text.size() && text[i] == '-') ++i;
    } else {
      return false;
    }
  }
}

bool IsDNS1035Label(std::string_view text) {
  if (text.empty() || text.size() > kMaxLabelLength) return false;
  if (text.front() < 'a' || text.front() > 'z' || !isLowerAlnum(text.back())) return false;
  for (const char c : text) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

std::string SafePiece(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  bool pending_dash = false;
  for (char c : piece) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (isLowerAlnum(c)) {
      // The dash waits for the next kept character, so neither end can get one: "--My__App!" gives
      // "my-app".
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += c;
    } else {
      pending_dash = true;  // written only between two kept characters
    }
  }
  if (out.empty()) out = "app";
  return out;
}

}  // namespace korvane::names
