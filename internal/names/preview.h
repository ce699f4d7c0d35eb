#pragma once

// The names and refs of preview environments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::names {

// A preview's name at most.
inline constexpr std::size_t kMaxPreviewName = 20;
// A ref at most (git's own limits are wider; a longer one is no branch anyone types).
inline constexpr std::size_t kMaxPreviewRef = 255;

// A DNS label (lower-case letter, then lower-case letters, digits and "-", ending with a
// letter or digit) of at most kMaxPreviewName characters.
[[nodiscard]] bool IsPreviewName(std::string_view name);
// "pr-<number>", the name of a pull request's preview.
[[nodiscard]] std::string PullRequestPreview(std::int64_t number);
// Why git would refuse `ref` as a branch, tag, full ref name or commit to fetch (a leading "-",
// a control character, a blank, one of ~^:?*[\, "..", "@{", "//", a piece starting with "."
// or ending with ".lock", a trailing "/" or "."), or nothing when it is one.
[[nodiscard]] std::optional<std::string> PreviewRefError(std::string_view ref);

}  // namespace korvane::names
