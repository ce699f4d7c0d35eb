#pragma once

#include <string>
#include <string_view>

// Names that docker and Kubernetes accept, made from a repository's last URL piece.
namespace korvane::names {

// Kubernetes' limit on a DNS-1035 label (Service names, the `app` label).
inline constexpr std::size_t kMaxLabelLength = 63;

// True when `text` is one path component of a docker image reference:
// [a-z0-9]+ pieces joined by ".", "_", "__" or any run of "-".
[[nodiscard]] bool IsImageComponent(std::string_view text);

// True when `text` is a DNS-1035 label: a lower-case letter, then lower-case letters, digits
// and "-", ending with a letter or digit, at most 63 characters.
[[nodiscard]] bool IsDNS1035Label(std::string_view text);

// `piece` made safe for both: ASCII letters lowered, every run of other characters outside
// a-z and 0-9 (bytes past ASCII included) replaced by one "-", a "-" at either end dropped, and
// "app" when nothing is left. The result is [a-z0-9]+ joined by single "-".
[[nodiscard]] std::string SafePiece(std::string_view piece);

}  // namespace korvane::names
