// Every setting the service reads, in the order --help lists them. Adding one: a row here, the
// Config member it fills, and its row in README.md's Settings table (a test compares them).
#include "internal/config/settings.h"

#include <chrono>
#include <string>

namespace korvane::config {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Turns the computed cap into text because Setting::computed points to a function returning
// std::string, so that a computed default is read the same way as a variable's own text. With a
// descriptor limit of 1024 the cap is 1024 - 256 = 768 and the text "768"; with 65536 the
// difference is 65280, above the ceiling, so the text is "10000". The result has to stay a plain
// signed decimal: a thousands separator, as in the row's README form, would not parse as a number.
std::string defaultMaxConnectionsText() { return std::to_string(defaultMaxConnections()); }

// Display text only: it goes into a row's `shown`, never into `value`. The rows that use it have
// neither `value` nor `computed`, so their default is the empty string, and without this text
// Shown() would return an empty string for them. Putting the word into `value` instead would make
// it the real default: WEBHOOK_SECRET would then be the five-letter key "unset" rather than no
// key, and DATABASE_URL a connection string that is not one.
constexpr std::string_view kUnset = "unset";

// The order of the rows is the order of the listing, and the fields inside a row must follow their
// declaration order in Setting, as designated initializers require. The type of the member behind
// `field` decides how the text is parsed, so changing a Config member's type changes what its
// variable accepts. `minimum` separates zero from bad input: CLONE_TIMEOUT=0 is kept as no limit
// and -5 gives 600, while LEASE_TIMEOUT=0 is below 1 and gives 30. MAX_WORKERS has no minimum, so
// -1 is kept as read. RECONCILE_TICK's constant is in nanoseconds; without the cast its default
// text would be 2000000000 instead of 2.
constexpr Setting kSettings[] = {
    {.name = "DB_PATH",
     .field = &Config::db_path,
     .value = "./korvane.db",
     .meaning = "SQLite database file, relative to the working directory."},
    {.name = "DATABASE_URL",
     .field = &Config::database_url,
     .shown = kUnset,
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
     .value = kDecimalText<duration_cast<seconds>(kDefaultReconcileTick).count()>,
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
    {.name = "LIFECYCLE_RETRY",
     .field = &Config::lifecycle_retry,
     .value = kDecimalText<kDefaultLifecycleRetry.count()>,
     .minimum = 0,
     .meaning = "Seconds before a failed stop, restart or delete is tried again (with "
                "CLUSTER_LIFECYCLE=on)."},
    {.name = "WEBHOOK_SECRET",
     .field = &Config::webhook_secret,
     .shown = kUnset,
     .meaning = "Key of the push webhook's HMAC-SHA256 signature for every repository, beside "
                "each repository's own secret (GET /api/repos/{id}/hooks); unset: only the "
                "repository's own.",
     .secret = true},
    {.name = "HOOK_SECRETS_KEY",
     .field = &Config::hook_secrets_key,
     .shown = kUnset,
     .meaning = "Key that seals the per-repository webhook secrets in the database "
                "(AES-256-GCM); unset: they are stored as is.",
     .secret = true},
    {.name = "ROLLOUT_TIMEOUT",
     .field = &Config::rollout_timeout,
     .value = "0",
     .minimum = 0,
     .meaning = "With CLUSTER_LIFECYCLE=on: seconds kubectl rollout status may wait after each "
                "apply (0: no wait)."},
    {.name = "API_TOKEN",
     .field = &Config::api_token,
     .shown = kUnset,
     .meaning = "Bearer token with full access. With any token set, every route but /health and "
                "/openapi.json needs one. Blanks at either end stop the start.",
     .secret = true},
    {.name = "API_READ_TOKEN",
     .field = &Config::api_read_token,
     .shown = kUnset,
     .meaning = "Bearer token for the GET routes and the event streams only.",
     .secret = true},
    {.name = "API_TOKENS_FILE",
     .field = &Config::api_tokens_file,
     .shown = kUnset,
     .meaning = "File of \"name scope token\" lines (scope admin, read or user:<id>), read at "
                "start; a file without a token line stops the start.",
     .secret = true},
    {.name = "CORS_ORIGINS",
     .field = &Config::cors_origins,
     .shown = kUnset,
     .meaning = "Comma list of origins given CORS replies, or * for read-only use from any "
                "origin."},
    {.name = "ALLOWED_HOSTS",
     .field = &Config::allowed_hosts,
     .shown = kUnset,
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
    {.name = "LOG_FORMAT",
     .field = &Config::log_format,
     .value = kDefaultLogFormat,
     .meaning = "json: each log line is one JSON object {\"time\",\"level\",\"msg\",...}."},
};

}  // namespace

// The span covers an array with static storage, so callers may keep it, and the texts its rows
// view, for the whole run. Its length comes from the array itself: a new row reaches whoever walks
// the span with no count to update. The elements are const, so a caller that needs a setting's
// current value has to read it from a Config through the row's `field`; the table holds only
// names, defaults and rules.
std::span<const Setting> Settings() { return kSettings; }

}  // namespace korvane::config
