#pragma once

// What a notification says and how it is signed: the JSON body of a delivery (or its Slack
// form), its signature header, and the checks a subscription's fields pass.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/records.h"
#include "internal/model/error.h"

namespace korvane::notify {

inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatSlack = "slack";
inline constexpr std::string_view kAllEvents = "*";

// The body of `d`: {"id","event","repo":{"id","repo_url" (password hidden),"user_id","status",
// "image_tag"},"deployment":{"number","kind","state","error"} or null,"timestamp",
// "dashboard_url"}; dashboard_url is "<public_url>/ui/?repo=<id>", null without a public URL.
// For the Slack format {"text":"<one line>"}. The same bytes for every attempt.
[[nodiscard]] std::string Body(const db::Delivery& d, std::string_view format,
                               std::string_view public_url);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret` (its bytes as given).
[[nodiscard]] std::string Signature(std::string_view secret, std::string_view body);

// The subscription's event names: each a notifiable event type or "*"; an empty list is all
// of them. Error (kInvalidInput) "unknown event <name>".
[[nodiscard]] model::Result<std::vector<std::string>> CheckEvents(std::vector<std::string> events);

// Why `url` cannot be a notification target, or nothing: http or https with a host only
// ("url must be an http or https URL"); with `allow_private_hosts` false, a host that is not
// globally reachable or does not resolve, in the URL policy's words with "url" as the label.
// Resolves names when private hosts are refused, so it may block.
[[nodiscard]] std::optional<std::string> CheckURL(std::string_view url, bool allow_private_hosts);

// The URLs of a comma list (NOTIFY_URLS), blanks around each dropped, empty entries skipped.
[[nodiscard]] std::vector<std::string> SplitURLs(std::string_view list);

// The parts of an http or https URL a request needs.
struct Target {
  bool tls = false;
  std::string host{};    // without brackets
  std::string port{};    // explicit, or 80 / 443
  std::string target{};  // path and query, "/" when empty
};
[[nodiscard]] model::Result<Target> ParseTarget(std::string_view url);

}  // namespace korvane::notify
