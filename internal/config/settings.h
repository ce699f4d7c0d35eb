#pragma once

// The settings: the record they fill, their defaults and the one table of them. Load reads the
// environment by the table, --help lists it, the secret rows leave the environment after start,
// and a test holds README.md's Settings table to it. Adding a setting: its member in Config, its
// row in kSettings (both here) and its row in README.md's Settings table.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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
  std::string secrets_key_file{};  // SECRETS_KEY_FILE: the keys of the apps' secret variables
  std::chrono::seconds rollout_timeout{};  // ROLLOUT_TIMEOUT, whole seconds; zero: no rollout gate
  // REPO_DOCKERFILE "on": records of type "dockerfile" build with their repository's Dockerfile.
  bool repo_dockerfile = false;
  // Several instances on one PostgreSQL (internal/db/pg.h); empty DATABASE_URL: SQLite at DB_PATH.
  std::string database_url{};            // DATABASE_URL: a libpq connection string or URI
  std::int64_t db_pool_size = 0;         // DB_POOL_SIZE: PostgreSQL connections at most
  std::string instance_id{};             // INSTANCE_ID: who holds a claimed job
  std::chrono::seconds lease_timeout{};  // LEASE_TIMEOUT: a claimed job's lease, whole seconds
  // What an app's settings may ask for (internal/api/app_settings_routes).
  std::string max_app_cpu{};            // MAX_APP_CPU: a Kubernetes quantity
  std::string max_app_memory{};         // MAX_APP_MEMORY: a Kubernetes quantity
  bool allow_wildcard_domains = false;  // ALLOW_WILDCARD_DOMAINS "on"
  std::string tls_cluster_issuer{};     // TLS_CLUSTER_ISSUER: cert-manager's ClusterIssuer
  // Outgoing notifications (internal/notify).
  std::string notify_urls{};         // NOTIFY_URLS: server-wide receivers, comma list
  std::string notify_secret{};       // NOTIFY_SECRET: signs their deliveries
  std::string public_url{};          // PUBLIC_URL: the dashboard's address in deliveries
  std::int64_t notify_retry_ms = 0;  // NOTIFY_RETRY_MS: first wait before a delivery's retry
  // With DATABASE_URL: what this instance does, and the caps every instance's claims keep to.
  std::string instance_role{};           // INSTANCE_ROLE: "all", "api" or "builder"
  std::int64_t max_concurrent_jobs = 0;  // MAX_CONCURRENT_JOBS: claims held at once; 0: no cap
  std::int64_t max_jobs_per_user = 0;    // MAX_JOBS_PER_USER: claims of one user_id; 0: no cap
  std::int64_t queue_limit = 0;          // QUEUE_LIMIT: jobs waiting or running; 0: no limit
  std::int64_t preview_limit = 10;       // PREVIEW_LIMIT: preview environments per repository
  std::chrono::seconds preview_ttl{};    // PREVIEW_TTL: untouched previews torn down; 0: never
  bool preview_forks = false;            // PREVIEW_FORKS: pull requests from forks get previews
};

// Defaults that other modules use as well (their option structs start from them); the table
// of settings below names them. Defaults of the text settings added beside the
// original six:
inline constexpr std::string_view kDefaultMigrationsDir = "./migrations";
inline constexpr std::string_view kDefaultImagePrefix = "korvane";
inline constexpr std::string_view kDefaultIngressDomain = "apps.korvane.local";
inline constexpr std::string_view kDefaultWorkDir = "/tmp";
inline constexpr std::string_view kDefaultLogFormat = "text";
inline constexpr std::string_view kDefaultMaxAppCpu = "4";
inline constexpr std::string_view kDefaultMaxAppMemory = "8Gi";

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

// The first wait before a failed notification delivery is tried again, in milliseconds.
inline constexpr std::int64_t kDefaultNotifyRetryMs = 10'000;

inline constexpr std::chrono::nanoseconds kDefaultReconcileTick = std::chrono::seconds(2);

// PostgreSQL connections an instance keeps at most; a value below 1 gives this.
inline constexpr std::int64_t kDefaultDbPoolSize = 10;
// How long a claimed job stays an instance's without a renewal; a value below 1 gives this.
inline constexpr std::chrono::seconds kDefaultLeaseTimeout{30};

// Defaults computed at start (defined in config.cc).
// The instance name used without INSTANCE_ID: "<host name>-<process id>".
[[nodiscard]] std::string defaultInstanceID();
// The default cap on open HTTP connections: 10,000, or the descriptor limit (RLIMIT_NOFILE)
// less a reserve of 256 for the database, child processes and the listener, whichever is
// lower. Below 512 descriptors the limit itself (nothing to spare; the accept loop backs off
// when it is reached).
[[nodiscard]] std::int64_t defaultMaxConnections();

// defaultMaxConnections() in decimal.
[[nodiscard]] std::string defaultMaxConnectionsText();

// The Config member a setting fills; its type decides how the text is read: std::string as
// it stands, std::int64_t as a signed 64-bit decimal ("+"/"-" then digits only), seconds the
// same as whole seconds, nanoseconds as whole seconds whose nanoseconds fit 64 bits, bool true
// for the exact text "on".
using Field =
    std::variant<std::string Config::*, std::int64_t Config::*, std::chrono::seconds Config::*,
                 std::chrono::nanoseconds Config::*, bool Config::*>;

inline constexpr std::int64_t kNoMinimum = std::numeric_limits<std::int64_t>::min();

// One environment variable. An unset or empty variable, a number that does not parse or one
// below `minimum` gives the default: `value`, read as the variable would be, or when that is
// empty and `computed` is set, the text `computed` returns at Load.
struct Setting {
  std::string_view name{};
  Field field{};
  std::string_view value{};
  std::string (*computed)() = nullptr;
  std::int64_t minimum = kNoMinimum;  // numbers only
  // The default as --help shows it, where it is not `value` itself ("unset", "on", ...).
  std::string_view shown{};
  // The default as README.md writes it, where its typography differs from `shown`.
  std::string_view documented{};
  std::string_view meaning{};  // --help's text
  bool secret = false;         // removed from the environment once read (scrubSecrets)

  // The default as --help shows it.
  [[nodiscard]] constexpr std::string_view Shown() const { return shown.empty() ? value : shown; }
  // The default as README.md writes it (without its code quotes).
  [[nodiscard]] constexpr std::string_view Documented() const {
    return documented.empty() ? Shown() : documented;
  }
};

namespace detail {

constexpr std::size_t decimalLength(std::int64_t n) {
  std::size_t length = n <= 0 ? 1 : 0;
  for (; n != 0; n /= 10) ++length;
  return length;
}

template <std::int64_t N>
struct Decimal {
  static constexpr std::array<char, decimalLength(N)> kDigits = [] {
    std::array<char, decimalLength(N)> out{};
    std::int64_t n = N;
    std::size_t at = out.size();
    if (n == 0) out[0] = '0';
    for (; n != 0; n /= 10) out[--at] = static_cast<char>('0' + (n < 0 ? -(n % 10) : n % 10));
    if (N < 0) out[0] = '-';
    return out;
  }();
};

}  // namespace detail

// N in decimal, as a constant text: a row's default from a named constant other modules use.
template <std::int64_t N>
inline constexpr std::string_view kDecimalText{detail::Decimal<N>::kDigits.data(),
                                               detail::Decimal<N>::kDigits.size()};

namespace detail {
inline constexpr std::string_view kUnset = "unset";
}  // namespace detail

// Every setting, in the order --help lists them.
inline constexpr Setting kSettings[] = {
    {.name = "DB_PATH",
     .field = &Config::db_path,
     .value = "./korvane.db",
     .meaning = "SQLite database file, relative to the working directory."},
    {.name = "DATABASE_URL",
     .field = &Config::database_url,
     .shown = detail::kUnset,
     .meaning = "PostgreSQL connection string or URI (postgres://..., postgresql://... or libpq "
                "host=... dbname=...; anything else ends the start); set, it replaces DB_PATH and "
                "several instances may share the database.",
     .secret = true},
    {.name = "DB_POOL_SIZE",
     .field = &Config::db_pool_size,
     .value = kDecimalText<kDefaultDbPoolSize>,
     .minimum = 1,
     .meaning = "With DATABASE_URL: PostgreSQL connections an instance keeps at most."},
    {.name = "INSTANCE_ID",
     .field = &Config::instance_id,
     .computed = &defaultInstanceID,
     .shown = "<host>-<pid>",
     .documented = "<host name>-<process id>",
     .meaning = "With DATABASE_URL: this instance's name on the jobs it claims."},
    {.name = "LEASE_TIMEOUT",
     .field = &Config::lease_timeout,
     .value = kDecimalText<kDefaultLeaseTimeout.count()>,
     .minimum = 1,
     .meaning = "With DATABASE_URL: seconds a claimed job stays this instance's without a "
                "renewal; after that another instance takes it over."},
    {.name = "INSTANCE_ROLE",
     .field = &Config::instance_role,
     .value = "all",
     .meaning = "With DATABASE_URL: all (serves the API and runs jobs), api (serves the API and "
                "the streams, runs no job) or builder (runs jobs, serves only /health and "
                "/metrics)."},
    {.name = "MAX_CONCURRENT_JOBS",
     .field = &Config::max_concurrent_jobs,
     .value = "0",
     .meaning = "With DATABASE_URL: jobs running at once across all instances at most; 0: no cap."},
    {.name = "MAX_JOBS_PER_USER",
     .field = &Config::max_jobs_per_user,
     .value = "0",
     .meaning = "With DATABASE_URL: jobs of one user_id running at once across all instances at "
                "most; 0: no cap."},
    {.name = "QUEUE_LIMIT",
     .field = &Config::queue_limit,
     .value = "0",
     .meaning = "Jobs waiting or running at most; a registration, redeploy or push past it gets "
                "429 \"queue is full\"; 0: no limit."},
    {.name = "MIGRATIONS_DIR",
     .field = &Config::migrations_dir,
     .value = kDefaultMigrationsDir,
     .meaning = "Directory of the .sql migration files run at every start."},
    {.name = "HTTP_ADDR",
     .field = &Config::http_addr,
     .shown = "all interfaces",
     .meaning = "Address the HTTP server binds, e.g. 127.0.0.1."},
    {.name = "HTTP_PORT",
     .field = &Config::http_port,
     .value = "8080",
     .meaning = "Port of the HTTP server. Not checked when read: a value that is not a port ends "
                "the start with the listen error."},
    {.name = "MAX_WORKERS",
     .field = &Config::max_workers,
     .value = "2",
     .meaning = "Deployment workers (0 or less: none; more than 1024: 1024, with a log line)."},
    {.name = "RECONCILE_TICK",
     .field = &Config::reconcile_tick,
     .value = kDecimalText<
         std::chrono::duration_cast<std::chrono::seconds>(kDefaultReconcileTick).count()>,
     .meaning = "Seconds between reconciler passes (whole seconds; 0, negative or too large: 2, "
                "with a log line)."},
    {.name = "KUBECONFIG",
     .field = &Config::kubeconfig,
     .value = kDefaultKubeconfig,
     .meaning = "Cluster access file handed to kubectl."},
    {.name = "NAMESPACE",
     .field = &Config::namespace_name,
     .value = "default",
     .meaning = "Namespace handed to kubectl."},
    {.name = "IMAGE_PREFIX",
     .field = &Config::image_prefix,
     .value = kDefaultImagePrefix,
     .meaning = "Registry and namespace in front of image names, e.g. registry.example.com/team."},
    {.name = "INGRESS_DOMAIN",
     .field = &Config::ingress_domain,
     .value = kDefaultIngressDomain,
     .meaning = "Base domain of the Ingress hosts repo-<id>.<domain>."},
    {.name = "WORK_DIR",
     .field = &Config::work_dir,
     .value = kDefaultWorkDir,
     .meaning = "Where the clone directories repo-<id> go."},
    {.name = "CLONE_TIMEOUT",
     .field = &Config::clone_timeout,
     .value = kDecimalText<kDefaultCloneTimeout.count()>,
     .minimum = 0,
     .meaning = "Seconds a git clone may run before it is killed and the job fails (0: no limit; "
                "negative: the default)."},
    {.name = "BUILD_TIMEOUT",
     .field = &Config::build_timeout,
     .value = kDecimalText<kDefaultBuildTimeout.count()>,
     .minimum = 0,
     .meaning = "The same for docker build."},
    {.name = "PUSH_TIMEOUT",
     .field = &Config::push_timeout,
     .value = kDecimalText<kDefaultPushTimeout.count()>,
     .minimum = 0,
     .meaning = "The same for docker push."},
    {.name = "APPLY_TIMEOUT",
     .field = &Config::apply_timeout,
     .value = kDecimalText<kDefaultApplyTimeout.count()>,
     .minimum = 0,
     .meaning = "The same for kubectl apply."},
    {.name = "MAX_CONNECTIONS",
     .field = &Config::max_connections,
     .computed = &defaultMaxConnectionsText,
     .minimum = 1,
     .shown = "10000 or RLIMIT_NOFILE - 256, the lower",
     .documented = "10,000 or RLIMIT_NOFILE \u2212 256, the lower",
     .meaning = "Open HTTP connections at most; at the cap a new one closes the connection idle "
                "the longest, and gets 503 \"server busy\" at once when none is idle."},
    {.name = "MAX_CONNECTIONS_PER_ADDRESS",
     .field = &Config::max_connections_per_address,
     .value = "0",
     .minimum = 0,
     .meaning = "Open HTTP connections at most from one client address; one beyond gets 503 "
                "\"server busy\" at once (0: no cap)."},
    {.name = "DEPLOY_HISTORY",
     .field = &Config::deploy_history,
     .value = kDecimalText<kDefaultDeployHistory>,
     .minimum = 0,
     .meaning = "Deployments kept per repository (0: keep all)."},
    {.name = "CLUSTER_LIFECYCLE",
     .field = &Config::cluster_lifecycle,
     .value = "off",
     .meaning = "on: stop scales the app to 0, restart rolls it out again, delete removes its "
                "objects and clone; redeploy, the push webhook and rollback are served, and each "
                "image is also tagged with its commit."},
    {.name = "REPO_DOCKERFILE",
     .field = &Config::repo_dockerfile,
     .value = "off",
     .meaning = "on: a record of type \"dockerfile\" is built with the Dockerfile at its "
                "repository's root, and its port is the first one its last stage EXPOSEs "
                "(8080 when none can be read); off: every type gets its template."},
    {.name = "LIFECYCLE_RETRY",
     .field = &Config::lifecycle_retry,
     .value = kDecimalText<kDefaultLifecycleRetry.count()>,
     .minimum = 0,
     .meaning = "Seconds before a failed stop, restart or delete is tried again (with "
                "CLUSTER_LIFECYCLE=on)."},
    {.name = "PREVIEW_LIMIT",
     .field = &Config::preview_limit,
     .value = "10",
     .minimum = 1,
     .meaning = "With CLUSTER_LIFECYCLE=on: preview environments per repository at most; one "
                "more gets 409 \"preview limit reached\"."},
    {.name = "PREVIEW_TTL",
     .field = &Config::preview_ttl,
     .value = "259200",
     .minimum = 0,
     .meaning = "Seconds a preview environment may stay untouched (no deployment, hook event or "
                "API change) before the reconciler tears it down (0: never)."},
    {.name = "PREVIEW_FORKS",
     .field = &Config::preview_forks,
     .value = "off",
     .meaning = "on: pull requests from forks get preview environments too (their code runs "
                "with the repository's variables); off: 200 \"fork previews are off\"."},
    {.name = "WEBHOOK_SECRET",
     .field = &Config::webhook_secret,
     .shown = detail::kUnset,
     .meaning = "Key of the push webhook's HMAC-SHA256 signature for every repository, beside "
                "each repository's own secret (GET /api/repos/{id}/hooks); unset: only the "
                "repository's own.",
     .secret = true},
    {.name = "HOOK_SECRETS_KEY",
     .field = &Config::hook_secrets_key,
     .shown = detail::kUnset,
     .meaning = "Key that seals the per-repository webhook secrets in the database "
                "(AES-256-GCM); unset: they are stored as is.",
     .secret = true},
    {.name = "SECRETS_KEY_FILE",
     .field = &Config::secrets_key_file,
     .shown = "<DB_PATH>.secrets-key",
     .meaning = "File of the keys that seal the apps' secret variables (AES-256-GCM), one of 64 "
                "hex digits a line: the first seals, all open. Unset on SQLite: "
                "<DB_PATH>.secrets-key, made with the first secret; required with "
                "DATABASE_URL to store secrets."},
    {.name = "ROLLOUT_TIMEOUT",
     .field = &Config::rollout_timeout,
     .value = "0",
     .minimum = 0,
     .meaning = "With CLUSTER_LIFECYCLE=on: seconds kubectl rollout status may wait after each "
                "apply (0: no wait)."},
    {.name = "MAX_APP_CPU",
     .field = &Config::max_app_cpu,
     .value = kDefaultMaxAppCpu,
     .meaning = "Most CPU an app's settings may request or limit it to (a Kubernetes quantity; "
                "one that does not parse gives the default)."},
    {.name = "MAX_APP_MEMORY",
     .field = &Config::max_app_memory,
     .value = kDefaultMaxAppMemory,
     .meaning = "Most memory an app's settings may request or limit it to (the same)."},
    {.name = "ALLOW_WILDCARD_DOMAINS",
     .field = &Config::allow_wildcard_domains,
     .value = "off",
     .meaning = "on: an app's custom domains may be wildcards (*.example.com)."},
    {.name = "TLS_CLUSTER_ISSUER",
     .field = &Config::tls_cluster_issuer,
     .shown = detail::kUnset,
     .meaning = "cert-manager ClusterIssuer of the certificates of apps with tls on; unset: no app "
                "may turn tls on."},
    {.name = "API_TOKEN",
     .field = &Config::api_token,
     .shown = detail::kUnset,
     .meaning = "Bearer token with full access. With any token set, every route but /health and "
                "/openapi.json needs one. Blanks at either end stop the start.",
     .secret = true},
    {.name = "API_READ_TOKEN",
     .field = &Config::api_read_token,
     .shown = detail::kUnset,
     .meaning = "Bearer token for the GET routes and the event streams only.",
     .secret = true},
    {.name = "API_TOKENS_FILE",
     .field = &Config::api_tokens_file,
     .shown = detail::kUnset,
     .meaning = "File of \"name scope token\" lines (scope admin, read or user:<id>), read at "
                "start; a file without a token line stops the start.",
     .secret = true},
    {.name = "CORS_ORIGINS",
     .field = &Config::cors_origins,
     .shown = detail::kUnset,
     .meaning = "Comma list of origins given CORS replies, or * for read-only use from any "
                "origin."},
    {.name = "ALLOWED_HOSTS",
     .field = &Config::allowed_hosts,
     .shown = detail::kUnset,
     .meaning = "Comma list of host names browsers may reach the service under, besides IP "
                "addresses, localhost and this machine's names; * allows any."},
    {.name = "REPO_URL_SCHEMES",
     .field = &Config::repo_url_schemes,
     .shown = "any URL git takes",
     .meaning = "Comma list of the URL forms a registration may use: https, http, ssh, git, "
                "file."},
    // Empty reads as on (urlpolicy::ParsePolicy).
    {.name = "ALLOW_PRIVATE_HOSTS",
     .field = &Config::allow_private_hosts,
     .shown = "on",
     .meaning = "off: refuse repository URLs whose host is not globally reachable (IANA's "
                "special-purpose registries: loopback, private, link-local, documentation, ...), "
                "multicast or does not resolve."},
    {.name = "NOTIFY_URLS",
     .field = &Config::notify_urls,
     .shown = detail::kUnset,
     .meaning = "Comma list of http(s) URLs that get every event but log as signed webhooks "
                "(server-wide subscriptions); needs NOTIFY_SECRET."},
    {.name = "NOTIFY_SECRET",
     .field = &Config::notify_secret,
     .shown = detail::kUnset,
     .meaning = "Key of the X-Korvane-Signature-256 HMAC of the NOTIFY_URLS deliveries.",
     .secret = true},
    {.name = "PUBLIC_URL",
     .field = &Config::public_url,
     .shown = detail::kUnset,
     .meaning = "The address clients reach this service at (https://deploy.example.com): "
                "notifications carry <PUBLIC_URL>/ui/?repo=<id> as dashboard_url; unset: null."},
    {.name = "NOTIFY_RETRY_MS",
     .field = &Config::notify_retry_ms,
     .value = kDecimalText<kDefaultNotifyRetryMs>,
     .minimum = 1,
     .meaning =
         "Milliseconds before a failed notification is tried again; doubles per "
         "attempt up to 360 times it (1 h), given up 8,640 times it (24 h) after the event."},
    {.name = "LOG_FORMAT",
     .field = &Config::log_format,
     .value = kDefaultLogFormat,
     .meaning = "json: each log line is one JSON object {\"time\",\"level\",\"msg\",...}."},
};

// The table as a span.
[[nodiscard]] constexpr std::span<const Setting> Settings() { return kSettings; }

}  // namespace korvane::config
