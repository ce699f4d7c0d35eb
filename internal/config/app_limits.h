#pragma once

#include <string>

#include "internal/config/config.h"

namespace korvane::config {

// What an app's settings may ask for, as the HTTP handlers (api::Services) and the workers
// (the TLS issuer, the platform's domain) are given it; the default is the settings' defaults.
struct AppLimits {
  std::string max_cpu{kDefaultMaxAppCpu};        // a Kubernetes quantity
  std::string max_memory{kDefaultMaxAppMemory};  // a Kubernetes quantity
  bool allow_wildcard_domains = false;
  std::string tls_issuer{};                           // empty: tls cannot be turned on
  std::string ingress_domain{kDefaultIngressDomain};  // the platform's own hosts
};

[[nodiscard]] AppLimits AppLimitsOf(const Config& config);

}  // namespace korvane::config
