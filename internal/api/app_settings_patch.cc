/*
 * Turns the JSON body of a settings request into a checked settings value, or into the first error
 * met. PatchSettings takes the current settings by value, and the helpers write into that copy
 * through reference parameters, so returning an error throws away whatever was changed before it.
 * The comparison of requests, limits and server bounds waits until the loop is over, because it
 * needs the final value of fields that may arrive in any order. ScaleReplicas uses the same parser
 * and integer check but accepts one key.
 */
#include "internal/api/app_settings_patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <string>

#include "internal/k8s/app_rules.h"

namespace korvane::api {
namespace {

namespace json = boost::json;

constexpr std::int64_t kMaxSeconds = 3600;
constexpr std::int64_t kMaxFailureThreshold = 100;

std::unexpected<model::Error> invalid(std::string message) {
  return model::Fail(model::ErrorKind::kInvalidInput, std::move(message));
}

// Errors come back through ec instead of an exception. A valid document that is an array, a number
// or null is refused with the same text as broken JSON.
model::Result<json::object> parseObject(std::string_view body) {
  json::error_code ec;
  json::parse_options options;
  options.max_depth = 16;
  json::value value = json::parse(body, ec, {}, options);
  if (ec || !value.is_object()) return invalid("Invalid JSON");
  return std::move(value.as_object());
}

// Accepts what the parser stored as an integer within low and high, both inclusive. Text, null and
// numbers written with a fraction are refused, even 3.0, because the parser keeps that as a
// double.
model::Result<std::int64_t> intIn(const json::value& v, std::string_view name, std::int64_t low,
                                  std::int64_t high) {
  const auto out_of_range = [&] {
    return invalid(fmt::format("{} must be an integer from {} to {}", name, low, high));
  };
  if (!v.is_int64() && !v.is_uint64()) return out_of_range();
  // Has to come before the cast: a value above the int64 range, such as 18446744073709551615,
  // would turn into -1. Comparing as unsigned works because the callers pass a high that is not
  // negative.
  if (v.is_uint64() && v.as_uint64() > static_cast<std::uint64_t>(high)) return out_of_range();
  const std::int64_t n = v.is_int64() ? v.as_int64() : static_cast<std::int64_t>(v.as_uint64());
  if (n < low || n > high) return out_of_range();
  return n;
}

// Writes out only once the text has parsed, and keeps it as typed: 0.5 stays 0.5 and does not
// become 500m.
model::Status quantity(const json::value& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return invalid(fmt::format("{} must be a text", name));
  const std::string_view text = v.as_string();
  if (!k8s::ParseQuantity(text)) {
    // Serializing the value puts it in quotes and escapes control characters, so the message stays
    // on one line whatever was sent.
    return invalid(fmt::format("{} is not a Kubernetes quantity (like 500m, 0.5, 1.5Gi): {}", name,
                               json::serialize(v)));
  }
  out = std::string(text);
  return {};
}

// A {"cpu", "memory"} member of resources.
model::Status pair(const json::value& v, std::string_view name, std::string& cpu,
                   std::string& memory, std::string_view default_cpu,
                   std::string_view default_memory) {
  if (v.is_null()) {
    cpu = std::string(default_cpu);
    memory = std::string(default_memory);
    return {};
  }
  if (!v.is_object()) return invalid(fmt::format("{} must be an object", name));
  for (const auto& [key, member] : v.as_object()) {
    const std::string full = fmt::format("{}.{}", name, std::string_view(key));
    model::Status s;
    if (key == "cpu") {
      // The comma operator assigns the default first and then yields an empty Status, which gives
      // both arms of the conditional the same type.
      s = member.is_null() ? (cpu = std::string(default_cpu), model::Status{})
                           : quantity(member, full, cpu);
    } else if (key == "memory") {
      s = member.is_null() ? (memory = std::string(default_memory), model::Status{})
                           : quantity(member, full, memory);
    } else {
      return invalid(fmt::format("unknown setting {}", full));
    }
    if (!s) return s;
  }
  return {};
}

// Changes r in place, so a bad second member leaves the first one already written; the caller must
// drop r on error, as PatchSettings does with its copy.
model::Status resources(const json::value& v, model::Resources& r) {
  if (v.is_null()) {
    r = {};
    return {};
  }
  if (!v.is_object()) return invalid("resources must be an object");
  for (const auto& [key, member] : v.as_object()) {
    model::Status s;
    if (key == "requests") {
      s = pair(member, "resources.requests", r.cpu_request, r.memory_request,
               model::kDefaultCpuRequest, model::kDefaultMemoryRequest);
    } else if (key == "limits") {
      s = pair(member, "resources.limits", r.cpu_limit, r.memory_limit, model::kDefaultCpuLimit,
               model::kDefaultMemoryLimit);
    } else {
      return invalid(fmt::format("unknown setting resources.{}", std::string_view(key)));
    }
    if (!s) return s;
  }
  return {};
}

// Requests at most their limits, limits at most the server's bounds.
model::Status resourceBounds(const model::Resources& r, const config::AppLimits& limits) {
  struct Bound {
    std::string_view what, request, limit, max, max_name;
  };
  const Bound bounds[] = {
      {"cpu", r.cpu_request, r.cpu_limit, limits.max_cpu, "MAX_APP_CPU"},
      {"memory", r.memory_request, r.memory_limit, limits.max_memory, "MAX_APP_MEMORY"},
  };
  for (const Bound& b : bounds) {
    const std::optional<long double> request = k8s::ParseQuantity(b.request);
    const std::optional<long double> limit = k8s::ParseQuantity(b.limit);
    const std::optional<long double> max = k8s::ParseQuantity(b.max);
    if (!request || !limit) return invalid(fmt::format("resources.{} is unreadable", b.what));
    // Compared as numbers, not as text: a request of 0.5 equals a limit of 500m and passes, while
    // 1 against 200m is 1 > 0.2 and fails.
    if (*request > *limit) {
      return invalid(fmt::format("resources.requests.{} ({}) is above resources.limits.{} ({})",
                                 b.what, b.request, b.what, b.limit));
    }
    // Checking the limit is enough, since the request is known by now to be no higher.
    if (max && *limit > *max) {
      return invalid(fmt::format("resources.limits.{} ({}) is above {} ({})", b.what, b.limit,
                                 b.max_name, b.max));
    }
  }
  return {};
}

model::Status health(const json::value& v, std::optional<model::HealthCheck>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return invalid("health must be an object or null");
  // Begins with the check already set, or with the defaults if there is none, so {"period":5}
  // alters one member of an existing check and an empty object switches a check on with defaults.
  model::HealthCheck h = out.value_or(model::HealthCheck{});
  for (const auto& [key, member] : v.as_object()) {
    const std::string name = fmt::format("health.{}", std::string_view(key));
    if (key == "path") {
      if (member.is_null()) {
        h.path = std::string(model::kDefaultHealthPath);
        continue;
      }
      if (!member.is_string()) return invalid("health.path must be a text");
      if (std::optional<std::string> why = k8s::CheckHealthPath(member.as_string())) {
        return invalid(*why);
      }
      h.path = std::string(member.as_string());
      continue;
    }
    if (key == "port") {
      if (member.is_null()) {
        // Without a port of its own the check follows the application's port, which is filled in
        // when the settings are rendered.
        h.port.reset();
        continue;
      }
      model::Result<std::int64_t> port = intIn(member, name, 1, 65535);
      if (!port) return std::unexpected(port.error());
      h.port = *port;
      continue;
    }
    struct Field {
      std::string_view key;
      std::int64_t model::HealthCheck::*field;
      std::int64_t low, high, fallback;
    };
    // One row for each integer member besides port: its inclusive range and the value that null
    // restores. Of these, initial_delay alone may be 0.
    static constexpr Field kFields[] = {
        {"initial_delay", &model::HealthCheck::initial_delay, 0, kMaxSeconds,
         model::kDefaultInitialDelay},
        {"period", &model::HealthCheck::period, 1, kMaxSeconds, model::kDefaultPeriod},
        {"timeout", &model::HealthCheck::timeout, 1, kMaxSeconds, model::kDefaultTimeout},
        {"failure_threshold", &model::HealthCheck::failure_threshold, 1, kMaxFailureThreshold,
         model::kDefaultFailureThreshold},
    };
    const Field* f = std::find_if(std::begin(kFields), std::end(kFields),
                                  [&](const Field& x) { return x.key == key; });
    if (f == std::end(kFields)) return invalid(fmt::format("unknown setting {}", name));
    if (member.is_null()) {
      h.*(f->field) = f->fallback;
      continue;
    }
    model::Result<std::int64_t> n = intIn(member, name, f->low, f->high);
    if (!n) return std::unexpected(n.error());
    h.*(f->field) = *n;
  }
  out = std::move(h);
  return {};
}

// The list replaces the stored one as a whole. Names are gathered in a local vector and moved to
// out at the end, so out is untouched on any error.
model::Status domains(const json::value& v, const config::AppLimits& limits,
                      std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return invalid("domains must be an array of host names");
  const json::array& list = v.as_array();
  if (list.size() > static_cast<std::size_t>(model::kMaxDomains)) {
    return invalid(fmt::format("domains holds at most {} names", model::kMaxDomains));
  }
  std::vector<std::string> names;
  for (const json::value& item : list) {
    if (!item.is_string()) return invalid("domains must be an array of host names");
    std::string name(item.as_string());
    // Host names compare without regard to case, so A to Z is lowered before the checks:
    // A.example.com after a.example.com is then found as a duplicate. Plain ASCII arithmetic keeps
    // the result independent of the locale.
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (std::optional<std::string> why = k8s::CheckDomain(name, limits.allow_wildcard_domains)) {
      return invalid(*why);
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return invalid(fmt::format("domain {} is listed twice", name));
    }
    // The platform's own hosts (repo-<id>.<domain>) belong to it.
    if (k8s::IsUnder(name, limits.ingress_domain)) {
      return model::Fail(model::ErrorKind::kConflict,
                         fmt::format("domain {} is used by another app", name));
    }
    names.push_back(std::move(name));
  }
  out = std::move(names);
  return {};
}

}  // namespace

model::Result<model::AppSettings> PatchSettings(std::string_view body, model::AppSettings current,
                                                const config::AppLimits& limits) {
  model::Result<json::object> patch = parseObject(body);
  if (!patch) return std::unexpected(patch.error());
  for (const auto& [key, value] : *patch) {
    model::Status s;
    if (key == "replicas") {
      model::Result<std::int64_t> n = value.is_null()
                                          ? model::Result<std::int64_t>(model::kDefaultReplicas)
                                          : intIn(value, "replicas", 0, model::kMaxReplicas);
      if (!n) return std::unexpected(n.error());
      current.replicas = *n;
    } else if (key == "resources") {
      s = resources(value, current.resources);
    } else if (key == "health") {
      s = health(value, current.health);
    } else if (key == "domains") {
      s = domains(value, limits, current.domains);
    } else if (key == "tls") {
      if (value.is_null()) {
        current.tls = false;
      } else if (!value.is_bool()) {
        return invalid("tls must be true or false");
      } else if (value.as_bool() && limits.tls_issuer.empty()) {
        // Applies to switching tls on; false is accepted on a server without an issuer.
        return invalid("tls needs a certificate issuer: set TLS_CLUSTER_ISSUER on the server");
      } else {
        current.tls = value.as_bool();
      }
    } else {
      return invalid(fmt::format("unknown setting {}", std::string_view(key)));
    }
    if (!s) return std::unexpected(s.error());
  }
  // Raising cpu from 50m/200m with requests 1 and limits 2 would fail if each member were compared
  // as it arrived, 1 being above the old 200m. The check also runs for a body without resources.
  if (model::Status s = resourceBounds(current.resources, limits); !s) {
    return std::unexpected(s.error());
  }
  return current;
}

model::Result<std::int64_t> ScaleReplicas(std::string_view body) {
  model::Result<json::object> request = parseObject(body);
  if (!request) return std::unexpected(request.error());
  for (const auto& [key, value] : *request) {
    // Unknown keys are reported before a missing count: {"x":1} answers unknown setting x.
    if (key != "replicas") return invalid(fmt::format("unknown setting {}", std::string_view(key)));
  }
  const json::value* replicas = request->if_contains("replicas");
  if (replicas == nullptr) return invalid("replicas is missing");
  // null is no default here; intIn refuses it like any other non-integer.
  return intIn(*replicas, "replicas", 0, model::kMaxReplicas);
}

}  // namespace korvane::api
