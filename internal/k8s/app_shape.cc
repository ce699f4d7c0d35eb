/*
 * Renders the YAML fragments that manifests.cc splices into its Deployment and Ingress templates.
 * A fragment is either empty or whole lines ending in a line break, so an empty one leaves no gap.
 * The indentation is fixed to the splice point and must change together with the templates. Texts
 * from the settings go through the caller's `scalar`, which does the quoting.
 */
#include "internal/k8s/app_shape.h"

#include <fmt/format.h>

namespace korvane::k8s {
namespace {

// `kind` is written as it is, without `scalar`, so it must be a plain YAML key, as the two
// literals from ProbeLines are.
void appendProbe(std::string& out, std::string_view kind, const model::HealthCheck& health,
                 int app_port, Scalar scalar) {
  out += fmt::format("        {}:\n", kind);
  out += "          httpGet:\n";
  out += fmt::format("            path: {}\n", scalar(health.path));
  out += fmt::format("            port: {}\n", health.port.value_or(app_port));
  if (health.initial_delay != model::kDefaultInitialDelay) {
    out += fmt::format("          initialDelaySeconds: {}\n", health.initial_delay);
  }
  if (health.period != model::kDefaultPeriod) {
    out += fmt::format("          periodSeconds: {}\n", health.period);
  }
  if (health.timeout != model::kDefaultTimeout) {
    out += fmt::format("          timeoutSeconds: {}\n", health.timeout);
  }
  if (health.failure_threshold != model::kDefaultFailureThreshold) {
    out += fmt::format("          failureThreshold: {}\n", health.failure_threshold);
  }
}

// The annotation and the "tls" section both ask here, so the Ingress gets both or neither.
bool tlsOn(const model::AppSettings& settings, std::string_view tls_issuer) {
  return settings.tls && !tls_issuer.empty();
}

}  // namespace

std::string StrategyLines(const model::AppSettings& settings) {
  if (settings.replicas < 1 || !settings.health) return {};
  return "  strategy:\n"
         "    type: RollingUpdate\n"
         "    rollingUpdate:\n"
         "      maxUnavailable: 0\n"
         "      maxSurge: 1\n";
}

std::string ProbeLines(const model::AppSettings& settings, int app_port, Scalar scalar) {
  if (!settings.health) return {};
  std::string out;
  appendProbe(out, "readinessProbe", *settings.health, app_port, scalar);
  appendProbe(out, "livenessProbe", *settings.health, app_port, scalar);
  return out;
}

std::string TlsAnnotationLines(const model::AppSettings& settings, std::string_view tls_issuer,
                               Scalar scalar) {
  if (!tlsOn(settings, tls_issuer)) return {};
  return fmt::format("    cert-manager.io/cluster-issuer: {}\n", scalar(tls_issuer));
}

std::string TlsSectionLines(const model::AppSettings& settings, std::string_view tls_issuer,
                            std::string_view app, const std::vector<std::string>& hosts,
                            Scalar scalar) {
  if (!tlsOn(settings, tls_issuer)) return {};
  std::string out = "  tls:\n  - hosts:\n";
  for (const std::string& host : hosts) out += fmt::format("    - {}\n", scalar(host));
  // The suffix is joined before `scalar` runs, so that quotes, if needed, enclose the whole name:
  // "repo-7-my-app" gives repo-7-my-app-tls.
  out += fmt::format("    secretName: {}\n", scalar(fmt::format("{}-tls", app)));
  return out;
}

}  // namespace korvane::k8s
