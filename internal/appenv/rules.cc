/*
 * Decides whether a variable's name, value and an app's totals are acceptable, giving either
 * nothing or a one-line reason. The checks keep no state and stop at the first rule broken.
 * NameRefusal and ValueRefusal are independent, so a caller runs both, and the totals are counted
 * by the caller.
 */
#include "internal/appenv/rules.h"

#include <fmt/format.h>

#include "internal/base/utf8.h"
#include "internal/model/json.h"

namespace korvane::appenv {

namespace {

// Compares ASCII ranges, so the locale has no effect. "_" counts as a letter, which lets a name
// begin with it.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n =
        static_cast<unsigned char>(text.front()) < 0x80 ? 1 : base::DecodeUtf8(text).length;
    // A length of 0 means a malformed sequence. Returning here also keeps the loop from standing
    // still on it.
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace

std::string QuotedName(std::string_view name) { return model::json::Quote(name); }

std::optional<std::string> NameRefusal(std::string_view name) {
  if (name.empty()) return "variable name is empty";
  if (name.size() > kMaxNameBytes) {
    // Only the first 32 bytes are quoted, so an oversized name does not make an oversized message.
    return fmt::format("variable {}: a name has at most {} bytes",
                       QuotedName(name.substr(0, 32)) + "...", kMaxNameBytes);
  }
  // front() needs a character, which the check for an empty name above guarantees.
  bool valid = isLetter(name.front());
  for (const char c : name) valid = valid && (isLetter(c) || isDigit(c));
  if (!valid) {
    return fmt::format(
        "variable {}: a name is letters, digits and \"_\", and does not begin with a digit",
        QuotedName(name));
  }
  // The comparison is case-sensitive and PORT must match whole: "PORTS" and "korvane_x" pass.
  if (name == "PORT" || name.starts_with("KORVANE_")) {
    return fmt::format("variable {}: the name is set by korvane itself", QuotedName(name));
  }
  return std::nullopt;
}

std::optional<std::string> ValueRefusal(std::string_view name, std::string_view value) {
  if (value.size() > kMaxValueBytes) {
    return fmt::format("variable {}: a value has at most {} bytes", QuotedName(name),
                       kMaxValueBytes);
  }
  // NUL is valid UTF-8, so the check below would let it through.
  if (value.find('\0') != std::string_view::npos) {
    return fmt::format("variable {}: the value holds a NUL byte", QuotedName(name));
  }
  if (!validUtf8(value)) {
    return fmt::format("variable {}: the value is not UTF-8", QuotedName(name));
  }
  return std::nullopt;
}

// Both limits are inclusive: 500 variables pass and 501 do not. The count is tested first, so it
// is the one named when both are exceeded.
std::optional<std::string> TotalRefusal(std::string_view name, std::size_t count,
                                        std::size_t bytes) {
  if (count > kMaxVariables) {
    return fmt::format("variable {}: an app has at most {} variables", QuotedName(name),
                       kMaxVariables);
  }
  if (bytes > kMaxAppBytes) {
    return fmt::format("variable {}: an app's variables take at most 1 MiB", QuotedName(name));
  }
  return std::nullopt;
}

}  // namespace korvane::appenv
