#include "internal/config/app_limits.h"

namespace korvane::config {

AppLimits AppLimitsOf(const Config& config) {
  return AppLimits{.max_cpu = config.max_app_cpu,
                   .max_memory = config.max_app_memory,
                   .allow_wildcard_domains = config.allow_wildcard_domains,
                   .tls_issuer = config.tls_cluster_issuer,
                   .ingress_domain = config.ingress_domain};
}

}  // namespace korvane::config
