#pragma once

// The lines an app's settings add to its manifests. Each returns the empty text for the default
// of its setting, so that an app without settings renders as it always did.

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/app_settings.h"

namespace korvane::k8s {

// How a text becomes a YAML scalar in place (manifests.h's PlainScalar).
using Scalar = std::string (*)(std::string_view);

// The Deployment's rollout strategy, after its "replicas" line: RollingUpdate with
// maxUnavailable 0 and maxSurge 1 when the app runs (replicas >= 1) and has a health check, so
// that an old pod goes only once a new one answers; empty otherwise.
[[nodiscard]] std::string StrategyLines(const model::AppSettings& settings);

// The container's readinessProbe and livenessProbe (httpGet on the check's path and port, or
// `app_port`), each field at Kubernetes' default left out; empty without a health check.
[[nodiscard]] std::string ProbeLines(const model::AppSettings& settings, int app_port,
                                     Scalar scalar);

// The Ingress's annotation "cert-manager.io/cluster-issuer: <issuer>" when the settings ask
// for TLS and `tls_issuer` is set; empty otherwise.
[[nodiscard]] std::string TlsAnnotationLines(const model::AppSettings& settings,
                                             std::string_view tls_issuer, Scalar scalar);

// The Ingress's "tls" section (all `hosts`, secretName "<app>-tls"), under the same condition.
[[nodiscard]] std::string TlsSectionLines(const model::AppSettings& settings,
                                          std::string_view tls_issuer, std::string_view app,
                                          const std::vector<std::string>& hosts, Scalar scalar);

}  // namespace korvane::k8s
