#include "internal/model/redact.h"

namespace korvane::model {
namespace {

// Where the authority of a URL ends, as git reads it; in free text also at blanks and at the
// characters that never appear unescaped in a URL.
constexpr std::string_view kURLAuthorityEnds = "/?#";
constexpr std::string_view kTextAuthorityEnds = "/?#\"<> \t\r\n\v\f";

// Writes `text` into `out` with the password of every "scheme://user:password@" replaced by
// kRedacted; false (and `out` untouched) when there is none. The userinfo runs to the last "@"
// of the authority, so that a password holding an unescaped "@" is hidden whole; the password
// starts after its first ":". An empty password has nothing to hide.
bool redact(std::string_view text, std::string_view ends, std::string& out) {
  if (text.find('@') == std::string_view::npos) return false;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const std::size_t start = pos + 3;
    const std::size_t end = std::min(text.find_first_of(ends, start), text.size());
    const std::string_view authority = text.substr(start, end - start);
    pos = end;
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || colon + 1 >= at) continue;
    if (!changed) {
      out.clear();
      out.reserve(text.size());
      changed = true;
    }
    out.append(text.substr(copied, start + colon + 1 - copied));
    out += kRedacted;
    copied = start + at;
  }
  if (!changed) return false;
  out.append(text.substr(copied));
  return true;
}

}  // namespace

std::string_view RedactedURL(std::string_view url, std::string& scratch) {
  return redact(url, kURLAuthorityEnds, scratch) ? std::string_view(scratch) : url;
}

std::string RedactedURL(std::string_view url) {
  std::string scratch;
  return std::string(RedactedURL(url, scratch));
}

std::string_view RedactURLsInText(std::string_view text, std::string& scratch) {
  return redact(text, kTextAuthorityEnds, scratch) ? std::string_view(scratch) : text;
}

std::string RedactURLsInText(std::string_view text) {
  std::string scratch;
  return std::string(RedactURLsInText(text, scratch));
}

}  // namespace korvane::model
