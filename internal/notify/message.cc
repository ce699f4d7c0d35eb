#include "internal/notify/message.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "internal/base/hex.h"
#include "internal/events/event.h"
#include "internal/model/json.h"
#include "internal/model/redact.h"
#include "internal/urlpolicy/policy.h"

namespace korvane::notify {
namespace {

using model::json::AppendString;

void appendOptional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    AppendString(out, *text);
  } else {
    out += "null";
  }
}

std::string dashboardURL(std::string_view public_url, std::int64_t repo_id) {
  while (!public_url.empty() && public_url.back() == '/') public_url.remove_suffix(1);
  return fmt::format("{}/ui/?repo={}", public_url, repo_id);
}

std::string jsonBody(const db::Delivery& d, std::string_view public_url) {
  std::string out = "{\"id\":";
  AppendString(out, d.delivery_id);
  out += ",\"event\":";
  AppendString(out, d.event);
  out += ",\"repo\":{\"id\":" + std::to_string(d.repo_id) + ",\"repo_url\":";
  AppendString(out, model::RedactedURL(d.repo_url));
  out += ",\"user_id\":";
  AppendString(out, d.user_id);
  out += ",\"status\":";
  AppendString(out, d.status);
  out += ",\"image_tag\":";
  appendOptional(out, d.image_tag);
  out += "},\"deployment\":";
  if (d.deployment_number) {
    out += "{\"number\":" + std::to_string(*d.deployment_number) + ",\"kind\":";
    appendOptional(out, d.deployment_kind);
    out += ",\"state\":";
    appendOptional(out, d.deployment_state);
    out += ",\"error\":";
    appendOptional(out, d.deployment_error ? std::optional<std::string>(
                                                 model::RedactURLsInText(*d.deployment_error))
                                           : std::nullopt);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"timestamp\":";
  AppendString(out, d.event_time);
  out += ",\"dashboard_url\":";
  if (public_url.empty()) {
    out += "null";
  } else {
    AppendString(out, dashboardURL(public_url, d.repo_id));
  }
  out += "}";
  return out;
}

// One line: "korvane: deploy_error of https://host/org/app.git (repo 7), deployment #3 failed:
// <error> <dashboard url>".
std::string slackBody(const db::Delivery& d, std::string_view public_url) {
  std::string line = fmt::format("korvane: {} of {} (repo {}), status {}", d.event,
                                 model::RedactedURL(d.repo_url), d.repo_id, d.status);
  if (d.deployment_number) {
    line += fmt::format(", deployment #{} {}", *d.deployment_number,
                        d.deployment_state.value_or("unknown"));
  }
  if (d.deployment_error) line += ": " + model::RedactURLsInText(*d.deployment_error);
  if (!public_url.empty()) line += " " + dashboardURL(public_url, d.repo_id);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::string out = "{\"text\":";
  AppendString(out, line);
  out += "}";
  return out;
}

}  // namespace

std::string Body(const db::Delivery& d, std::string_view format, std::string_view public_url) {
  return format == kFormatSlack ? slackBody(d, public_url) : jsonBody(d, public_url);
}

std::string Signature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
  return "sha256=" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

model::Result<std::vector<std::string>> CheckEvents(std::vector<std::string> events) {
  if (events.empty()) events.emplace_back(kAllEvents);
  for (const std::string& e : events) {
    if (e == kAllEvents) continue;
    if (std::find(std::begin(events::kNotifiableEvents), std::end(events::kNotifiableEvents), e) ==
        std::end(events::kNotifiableEvents)) {
      return model::Fail(model::ErrorKind::kInvalidInput, "unknown event " + e);
    }
  }
  std::sort(events.begin(), events.end());
  events.erase(std::unique(events.begin(), events.end()), events.end());
  return events;
}

model::Result<Target> ParseTarget(std::string_view url) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(url);
  auto refused = [] {
    return model::Fail(model::ErrorKind::kInvalidInput, "url must be an http or https URL");
  };
  if (!parsed) return refused();
  const std::string scheme = parsed->scheme();
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != "http" && lower != "https") return refused();
  if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return refused();
  }
  Target t;
  t.tls = lower == "https";
  t.host = parsed->host_type() == boost::urls::host_type::ipv6
               ? std::string(parsed->encoded_host_address())
               : std::string(parsed->host());
  if (!t.host.empty() && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.target = std::string(parsed->encoded_path());
  if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

std::vector<std::string> SplitURLs(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::string> CheckURL(std::string_view url, bool allow_private_hosts) {
  model::Result<Target> target = ParseTarget(url);
  if (!target) return target.error().message;
  if (allow_private_hosts) return std::nullopt;
  return urlpolicy::HostReason("url", target->host);
}

}  // namespace korvane::notify
