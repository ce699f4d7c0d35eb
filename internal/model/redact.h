#pragma once

#include <string>
#include <string_view>

namespace korvane::model {

// The text that replaces the password of a URL wherever the URL is shown.
inline constexpr std::string_view kRedacted = "***";

// The only way a repository URL is shown (replies, events, manifests): a URL whose authority
// holds a password, "scheme://user:secret@host/...", with the password replaced by "***"
// ("scheme://user:***@host/..."); any other URL, a user without a password included, as it
// is. The stored record keeps the real URL for cloning. Returns `url` itself when there is
// nothing to hide, else a view of `scratch`, which it fills. A URL without "@" costs one scan.
[[nodiscard]] std::string_view RedactedURL(std::string_view url, std::string& scratch);
[[nodiscard]] std::string RedactedURL(std::string_view url);

// The same for free text (a command's output line, an error text): the password of every URL
// in it is replaced. Returns `text` itself when there is nothing to hide, else a view of
// `scratch`. A text without "@" costs one scan.
[[nodiscard]] std::string_view RedactURLsInText(std::string_view text, std::string& scratch);
[[nodiscard]] std::string RedactURLsInText(std::string_view text);

}  // namespace korvane::model
