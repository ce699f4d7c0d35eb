/*
 * Validates the names and git refs of preview environments and builds the name for a pull request.
 * PreviewRefError stops at the first broken rule and returns its message, so the order of its
 * checks decides which reason the caller sees.
 */
#include "internal/names/preview.h"

#include <fmt/format.h>

namespace korvane::names {

bool IsPreviewName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPreviewName) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  if (name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string PullRequestPreview(std::int64_t number) { return fmt::format("pr-{}", number); }

std::optional<std::string> PreviewRefError(std::string_view ref) {
  if (ref.empty()) return "ref must not be empty";
  if (ref.size() > kMaxPreviewRef) {
    return fmt::format("ref is longer than {} bytes", kMaxPreviewRef);
  }
  if (ref.front() == '-') return "ref must not start with \"-\"";
  for (char c : ref) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control bytes; the
    // cast lets UTF-8 refs through.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') return "ref must not contain blanks or control bytes";
    if (std::string_view("~^:?*[\\").find(c) != std::string_view::npos) {
      return fmt::format("ref must not contain {:?}", std::string(1, c));
    }
  }
  if (ref.find("..") != std::string_view::npos) return "ref must not contain \"..\"";
  if (ref.find("@{") != std::string_view::npos) return "ref must not contain \"@{\"";
  if (ref == "@") return "ref must not be \"@\"";
  if (ref.find("//") != std::string_view::npos) return "ref must not contain \"//\"";
  if (ref.back() == '/' || ref.back() == '.') return "ref must not end with \"/\" or \".\"";
  // The last piece has no slash after it, so `end` becomes the size and `at` passes it. For "a/b"
  // the pieces start at 0 and 2, and 4 ends the loop.
  for (std::size_t at = 0; at <= ref.size();) {
    const std::size_t end = std::min(ref.find('/', at), ref.size());
    const std::string_view piece = ref.substr(at, end - at);
    if (piece.starts_with('.')) return "a piece of ref must not start with \".\"";
    if (piece.ends_with(".lock")) return "a piece of ref must not end with \".lock\"";
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace korvane::names
