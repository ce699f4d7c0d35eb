#include "internal/api/capabilities.h"

#include <string>
#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/model/json.h"

namespace korvane::api {
namespace {

// Whether a row with `pattern` is served with the gates `gates`.
bool served(std::string_view pattern, const Gates& gates) {
  for (const Endpoint& e : Endpoints()) {
    if (e.pattern == pattern && gates.Open(e.gate)) return true;
  }
  return false;
}

}  // namespace

Reply getCapabilities(const Services& services, const Call&) {
  const Gates gates{.deploy_actions = services.actions.on};
  const std::pair<std::string_view, bool> fields[] = {
      {"lifecycle", services.actions.on},
      {"tokens", services.tokens},
      {"env", served("/api/repos/{id}/env", gates)},
      {"settings", served("/api/repos/{id}/settings", gates)},
      {"previews", served("/api/repos/{id}/previews", gates)},
      {"queue", served("/api/queue", gates)},
  };
  std::string body = "{";
  for (const auto& [name, on] : fields) {
    if (body.size() > 1) body += ',';
    model::json::AppendString(body, name);
    body += on ? ":true" : ":false";
  }
  // The platform's own hosts: an app is served at "repo-<id>." and this domain.
  body += ",\"ingress_domain\":";
  model::json::AppendString(body, services.app_limits.ingress_domain);
  body += "}\n";
  return JSONReply(body, 200);
}

}  // namespace korvane::api
