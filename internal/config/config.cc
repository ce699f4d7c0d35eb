#include "internal/config/config.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/deadline.h"
#include "internal/base/int64.h"

extern char** environ;

namespace korvane::config {

std::string getEnv(const char* key, const std::string& default_value) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return default_value;
  return value;
}

std::int64_t getEnvInt(const char* key, std::int64_t default_value) {
  const std::string value = getEnv(key, "");
  const std::expected<std::int64_t, base::ParseIntError> parsed = base::ParseInt64(value);
  return parsed ? *parsed : default_value;
}

std::chrono::nanoseconds getEnvDuration(const char* key, std::chrono::nanoseconds default_value) {
  const std::string value = getEnv(key, "");
  const std::expected<std::int64_t, base::ParseIntError> seconds = base::ParseInt64(value);
  if (!seconds) return default_value;
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(*seconds, std::int64_t{1'000'000'000}, &nanos)) return default_value;
  return std::chrono::nanoseconds(nanos);
}

std::int64_t defaultMaxConnections() {
  constexpr std::int64_t kCap = 10'000;
  constexpr std::int64_t kReserve = 256;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kCap;
  const auto files = static_cast<std::int64_t>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
  // Too few descriptors to spare 256 and still serve: no cap from the limit, which the
  // accept loop's back-off then meets as it does any exhaustion.
  if (files < 2 * kReserve) return std::max<std::int64_t>(1, std::min(kCap, files));
  return std::min(kCap, files - kReserve);
}

Config Load() {
  Config c;
  c.db_path = getEnv("DB_PATH", "./korvane.db");
  c.max_workers = getEnvInt("MAX_WORKERS", 2);
  c.reconcile_tick = getEnvDuration("RECONCILE_TICK", kDefaultReconcileTick);
  c.http_port = getEnv("HTTP_PORT", "8080");
  c.kubeconfig = getEnv("KUBECONFIG", std::string(kDefaultKubeconfig));
  c.namespace_name = getEnv("NAMESPACE", "default");
  c.clone_timeout = getEnvTimeout("CLONE_TIMEOUT", kDefaultCloneTimeout);
  c.build_timeout = getEnvTimeout("BUILD_TIMEOUT", kDefaultBuildTimeout);
  c.push_timeout = getEnvTimeout("PUSH_TIMEOUT", kDefaultPushTimeout);
  c.apply_timeout = getEnvTimeout("APPLY_TIMEOUT", kDefaultApplyTimeout);
  c.max_connections = getEnvInt("MAX_CONNECTIONS", 0);
  if (c.max_connections <= 0) c.max_connections = defaultMaxConnections();
  c.max_connections_per_address =
      std::max<std::int64_t>(0, getEnvInt("MAX_CONNECTIONS_PER_ADDRESS", 0));
  c.repo_url_schemes = getEnv("REPO_URL_SCHEMES", "");
  c.allow_private_hosts = getEnv("ALLOW_PRIVATE_HOSTS", "");
  c.api_token = getEnv("API_TOKEN", "");
  c.api_read_token = getEnv("API_READ_TOKEN", "");
  c.api_tokens_file = getEnv("API_TOKENS_FILE", "");
  c.cors_origins = getEnv("CORS_ORIGINS", "");
  c.allowed_hosts = getEnv("ALLOWED_HOSTS", "");
  c.http_addr = getEnv("HTTP_ADDR", "");
  c.migrations_dir = getEnv("MIGRATIONS_DIR", std::string(kDefaultMigrationsDir));
  c.image_prefix = getEnv("IMAGE_PREFIX", std::string(kDefaultImagePrefix));
  c.ingress_domain = getEnv("INGRESS_DOMAIN", std::string(kDefaultIngressDomain));
  c.work_dir = getEnv("WORK_DIR", std::string(kDefaultWorkDir));
  c.log_format = getEnv("LOG_FORMAT", std::string(kDefaultLogFormat));
  c.deploy_history = getEnvInt("DEPLOY_HISTORY", kDefaultDeployHistory);
  if (c.deploy_history < 0) c.deploy_history = kDefaultDeployHistory;
  c.cluster_lifecycle = getEnv("CLUSTER_LIFECYCLE", "") == "on";
  c.lifecycle_retry = getEnvTimeout("LIFECYCLE_RETRY", kDefaultLifecycleRetry);
  c.webhook_secret = getEnv("WEBHOOK_SECRET", "");
  c.hook_secrets_key = getEnv("HOOK_SECRETS_KEY", "");
  c.rollout_timeout = getEnvTimeout("ROLLOUT_TIMEOUT", std::chrono::seconds(0));
  c.database_url = getEnv("DATABASE_URL", "");
  c.db_pool_size = getEnvInt("DB_POOL_SIZE", kDefaultDbPoolSize);
  if (c.db_pool_size < 1) c.db_pool_size = kDefaultDbPoolSize;
  c.instance_id = getEnv("INSTANCE_ID", "");
  if (c.instance_id.empty()) c.instance_id = defaultInstanceID();
  c.lease_timeout = getEnvTimeout("LEASE_TIMEOUT", kDefaultLeaseTimeout);
  if (c.lease_timeout.count() < 1) c.lease_timeout = kDefaultLeaseTimeout;
  return c;
}

std::string defaultInstanceID() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  const std::string name = host[0] == '\0' ? std::string("korvane") : std::string(host.data());
  return name + "-" + std::to_string(::getpid());
}

namespace {

// Where the kernel put the process's initial environment strings (mm->env_start and
// env_end, fields 50 and 51 of /proc/self/stat); nothing when that cannot be read.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> initialEnvironmentBlock() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string skipped;
  for (int field = 3; field < 50; ++field) fields >> skipped;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  if (!(fields >> start >> end) || start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

}  // namespace

std::string scrubSecrets() {
  // The values as the environment holds them, every entry of each name (a block may repeat
  // one), taken before unsetenv rearranges the array.
  std::vector<char*> values;
  for (const char* key : kSecretVariables) {
    const std::size_t n = std::strlen(key);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, key, n) == 0 && (*entry)[n] == '=') values.push_back(*entry + n + 1);
    }
  }
  for (const char* key : kSecretVariables) ::unsetenv(key);
  if (values.empty()) return "";
  // No entry of the array points at these strings any more, so getenv and the children's
  // environments never see them; what stays is the copy in the initial block, readable by
  // any process of the same user in /proc/<pid>/environ, which is overwritten in place.
  // Strings outside the block (put there by setenv) are not shown there and stay as they are.
  const std::optional<std::pair<std::uintptr_t, std::uintptr_t>> block = initialEnvironmentBlock();
  if (!block) {
    return "cannot find the initial environment in /proc/self/stat: the credentials stay "
           "readable in /proc/" +
           std::to_string(::getpid()) + "/environ";
  }
  for (char* value : values) {
    const auto at = reinterpret_cast<std::uintptr_t>(value);
    if (at < block->first || at >= block->second) continue;
    for (char* c = value; reinterpret_cast<std::uintptr_t>(c) < block->second && *c != '\0'; ++c) {
      *c = 'x';
    }
  }
  return "";
}

std::string ListenAddress(const Config& config) {
  const std::string& addr = config.http_addr;
  if (addr.find(':') != std::string::npos && !addr.starts_with('[')) {
    return "[" + addr + "]:" + config.http_port;
  }
  return addr + ":" + config.http_port;
}

std::chrono::seconds getEnvTimeout(const char* key, std::chrono::seconds default_value) {
  const std::int64_t seconds = getEnvInt(key, default_value.count());
  return seconds < 0 ? default_value : std::chrono::seconds(seconds);
}

}  // namespace korvane::config

namespace korvane::config {

std::string sanitizeReconcileTick(Config& config) {
  const std::string raw = getEnv("RECONCILE_TICK", "");
  const std::expected<std::int64_t, base::ParseIntError> seconds = base::ParseInt64(raw);
  const bool overflow =
      seconds && (*seconds > std::numeric_limits<std::int64_t>::max() / 1'000'000'000 ||
                  *seconds < std::numeric_limits<std::int64_t>::min() / 1'000'000'000);
  // The reconciler's first deadline is now plus the interval; an interval that pushes it
  // past the clock's range would wrap around and make every wait end at once.
  const bool unrepresentable =
      !base::Later(std::chrono::steady_clock::now(), config.reconcile_tick).has_value();
  if (!overflow && !unrepresentable && config.reconcile_tick.count() > 0) return "";
  config.reconcile_tick = kDefaultReconcileTick;
  return "RECONCILE_TICK " + raw + " is not a usable interval; using the default of 2s";
}

std::string capMaxWorkers(Config& config) {
  if (config.max_workers <= kMaxWorkersLimit) return "";
  const std::string line = "MAX_WORKERS " + std::to_string(config.max_workers) + " is more than " +
                           std::to_string(kMaxWorkersLimit) + "; using " +
                           std::to_string(kMaxWorkersLimit);
  config.max_workers = kMaxWorkersLimit;
  return line;
}

}  // namespace korvane::config
