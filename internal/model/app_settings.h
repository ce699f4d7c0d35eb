#pragma once

// The production shape of one app: how many pods, what each may use, how the cluster checks it,
// the host names in front of it. Every field has a default that renders the manifests an app
// without settings always had.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::model {

inline constexpr std::int64_t kDefaultReplicas = 1;
inline constexpr std::int64_t kMaxReplicas = 50;
inline constexpr std::int64_t kMaxDomains = 10;

inline constexpr std::string_view kDefaultCpuRequest = "50m";
inline constexpr std::string_view kDefaultMemoryRequest = "64Mi";
inline constexpr std::string_view kDefaultCpuLimit = "200m";
inline constexpr std::string_view kDefaultMemoryLimit = "256Mi";

// Kubernetes' own probe defaults; a field at its default is left out of the manifest.
inline constexpr std::int64_t kDefaultInitialDelay = 0;
inline constexpr std::int64_t kDefaultPeriod = 10;
inline constexpr std::int64_t kDefaultTimeout = 1;
inline constexpr std::int64_t kDefaultFailureThreshold = 3;
inline constexpr std::string_view kDefaultHealthPath = "/healthz";

// Kubernetes quantities, as the client gave them (checked before they are stored).
struct Resources {
  std::string cpu_request{kDefaultCpuRequest};
  std::string memory_request{kDefaultMemoryRequest};
  std::string cpu_limit{kDefaultCpuLimit};
  std::string memory_limit{kDefaultMemoryLimit};
  friend bool operator==(const Resources&, const Resources&) = default;
};

// An HTTP GET check, the readiness and the liveness probe alike.
struct HealthCheck {
  std::string path{kDefaultHealthPath};
  std::optional<std::int64_t> port{};  // empty: the app's port
  std::int64_t initial_delay = kDefaultInitialDelay;
  std::int64_t period = kDefaultPeriod;
  std::int64_t timeout = kDefaultTimeout;
  std::int64_t failure_threshold = kDefaultFailureThreshold;
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

struct AppSettings {
  std::int64_t replicas = kDefaultReplicas;
  Resources resources{};
  std::optional<HealthCheck> health{};  // empty: no probes
  std::vector<std::string> domains{};   // lower case, in the order given
  bool tls = false;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The settings' JSON object, every field with its effective value; `app_port` fills a health
// check's missing port: {"replicas":1,"resources":{"requests":{"cpu":..,"memory":..},
// "limits":{..}},"health":null|{"path","port","initial_delay","period","timeout",
// "failure_threshold"},"domains":[..],"tls":false}.
[[nodiscard]] std::string ToJSON(const AppSettings& settings, std::int64_t app_port);

}  // namespace korvane::model
