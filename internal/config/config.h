#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::config {

// The settings, read once from the environment at start.
struct Config {
  std::string db_path{};                      // DB_PATH
  std::int64_t max_workers = 0;               // MAX_WORKERS
  std::chrono::nanoseconds reconcile_tick{};  // RECONCILE_TICK, whole seconds
  std::string http_port{};                    // HTTP_PORT
  std::string kubeconfig{};                   // KUBECONFIG
  std::string namespace_name{};               // NAMESPACE
  // Time limits of the deployment steps, whole seconds; zero: no limit.
  std::chrono::seconds clone_timeout{};  // CLONE_TIMEOUT
  std::chrono::seconds build_timeout{};  // BUILD_TIMEOUT
  std::chrono::seconds push_timeout{};   // PUSH_TIMEOUT
  std::chrono::seconds apply_timeout{};  // APPLY_TIMEOUT
  std::int64_t max_connections = 0;      // MAX_CONNECTIONS; Load: 0 or less gives the default
  std::int64_t max_connections_per_address = 0;  // MAX_CONNECTIONS_PER_ADDRESS; 0: no cap
  // Repository URL rules, as given; parsed (and refused when unusable) at start-up.
  std::string repo_url_schemes{};     // REPO_URL_SCHEMES; empty: any URL git takes
  std::string allow_private_hosts{};  // ALLOW_PRIVATE_HOSTS; empty: allowed
  // Who may call the API (see internal/auth); all empty: every route open.
  std::string api_token{};          // API_TOKEN
  std::string api_read_token{};     // API_READ_TOKEN
  std::string api_tokens_file{};    // API_TOKENS_FILE
  std::string cors_origins{};       // CORS_ORIGINS
  std::string allowed_hosts{};      // ALLOWED_HOSTS: Host names browsers may use besides ours
  std::string http_addr{};          // HTTP_ADDR; empty: all interfaces
  std::string migrations_dir{};     // MIGRATIONS_DIR
  std::string image_prefix{};       // IMAGE_PREFIX
  std::string ingress_domain{};     // INGRESS_DOMAIN
  std::string work_dir{};           // WORK_DIR, the clone directories' parent
  std::string log_format{};         // LOG_FORMAT: "json", anything else the text form
  std::int64_t deploy_history = 0;  // DEPLOY_HISTORY: deployments kept per repository
  // CLUSTER_LIFECYCLE "on": stop, restart and delete reach the cluster (internal/worker/lifecycle).
  bool cluster_lifecycle = false;
  std::chrono::seconds lifecycle_retry{};  // LIFECYCLE_RETRY: wait after a failed action
  std::string webhook_secret{};            // WEBHOOK_SECRET: key of the push webhook's signature
  std::string hook_secrets_key{};  // HOOK_SECRETS_KEY: seals the per-repository hook secrets
  std::chrono::seconds rollout_timeout{};  // ROLLOUT_TIMEOUT, whole seconds; zero: no rollout gate
  // Several instances on one PostgreSQL (internal/db/pg.h); empty DATABASE_URL: SQLite at DB_PATH.
  std::string database_url{};            // DATABASE_URL: a libpq connection string or URI
  std::int64_t db_pool_size = 0;         // DB_POOL_SIZE: PostgreSQL connections at most
  std::string instance_id{};             // INSTANCE_ID: who holds a claimed job
  std::chrono::seconds lease_timeout{};  // LEASE_TIMEOUT: a claimed job's lease, whole seconds
};

// The variables the service removes from its environment once the settings are read (the
// secret rows of Settings(), internal/config/settings.h), so that the children it starts
// (git, docker, kubectl) do not inherit credentials.
[[nodiscard]] std::vector<std::string> SecretVariables();
// Unsets SecretVariables() and overwrites their values ('x' for each byte) where the kernel
// placed the initial environment, which /proc/<pid>/environ shows to every process of the
// same user. A line to log when that block could not be found (empty otherwise). Not
// thread-safe: call after the settings are read and before any thread starts.
[[nodiscard]] std::string scrubSecrets();

// Defaults that other modules use as well (their option structs start from them); the table
// of settings (settings.cc) names them. Defaults of the text settings added beside the
// original six:
inline constexpr std::string_view kDefaultMigrationsDir = "./migrations";
inline constexpr std::string_view kDefaultImagePrefix = "korvane";
inline constexpr std::string_view kDefaultIngressDomain = "apps.korvane.local";
inline constexpr std::string_view kDefaultWorkDir = "/tmp";
inline constexpr std::string_view kDefaultLogFormat = "text";

// The HTTP listen address: ":<port>" without HTTP_ADDR, "<addr>:<port>" with it, an IPv6
// address in brackets ("[::1]:8080"; one given in brackets is kept as it is).
[[nodiscard]] std::string ListenAddress(const Config& config);

// The kubeconfig used when KUBECONFIG is unset or empty.
inline constexpr std::string_view kDefaultKubeconfig = ".env/cluster1.yaml";

inline constexpr std::chrono::seconds kDefaultCloneTimeout{600};
inline constexpr std::chrono::seconds kDefaultBuildTimeout{1800};
inline constexpr std::chrono::seconds kDefaultPushTimeout{900};
inline constexpr std::chrono::seconds kDefaultApplyTimeout{300};

// Deployments kept per repository; zero keeps all, a negative or unparsable value gives this.
inline constexpr std::int64_t kDefaultDeployHistory = 20;

// Wait before a failed stop, restart or delete is tried again (the failed deployments' rule).
inline constexpr std::chrono::seconds kDefaultLifecycleRetry{300};

inline constexpr std::chrono::nanoseconds kDefaultReconcileTick = std::chrono::seconds(2);

// PostgreSQL connections an instance keeps at most; a value below 1 gives this.
inline constexpr std::int64_t kDefaultDbPoolSize = 10;
// How long a claimed job stays an instance's without a renewal; a value below 1 gives this.
inline constexpr std::chrono::seconds kDefaultLeaseTimeout{30};
// The instance name used without INSTANCE_ID: "<host name>-<process id>".
[[nodiscard]] std::string defaultInstanceID();

// Reads the settings as Settings() describes them; an unset, empty or (for numbers)
// unparsable or too small value gives the default. Never fails and logs nothing.
[[nodiscard]] Config Load();

// The variable's value, or `default_value` when unset or empty. No trimming.
[[nodiscard]] std::string getEnv(const char* key, const std::string& default_value);
// The variable as a signed 64-bit decimal ("+"/"-" then digits only), else the default.
[[nodiscard]] std::int64_t getEnvInt(const char* key, std::int64_t default_value);
// The variable as a whole number of seconds (parsed as getEnvInt), else the default. A
// count whose nanoseconds leave the 64-bit range is unparsable too.
[[nodiscard]] std::chrono::nanoseconds getEnvDuration(const char* key,
                                                      std::chrono::nanoseconds default_value);

// The default cap on open HTTP connections: 10,000, or the descriptor limit (RLIMIT_NOFILE)
// less a reserve of 256 for the database, child processes and the listener, whichever is
// lower. Below 512 descriptors the limit itself (nothing to spare; the accept loop backs off
// when it is reached).
[[nodiscard]] std::int64_t defaultMaxConnections();

}  // namespace korvane::config

namespace korvane::config {

// A RECONCILE_TICK of zero, below zero, whose nanoseconds overflow, or whose deadline (now
// plus the interval on the monotonic clock) cannot be represented cannot drive a timer: such
// a value is replaced by the 2 s default and the returned line says so (empty when the tick
// was usable). Reads the environment again to tell an overflow from an unset variable.
[[nodiscard]] std::string sanitizeReconcileTick(Config& config);

// The most workers started; each is a thread of its own.
inline constexpr std::int64_t kMaxWorkersLimit = 1024;
// A MAX_WORKERS above kMaxWorkersLimit is lowered to it; the returned line says so (empty
// when the count was kept).
[[nodiscard]] std::string capMaxWorkers(Config& config);

}  // namespace korvane::config
