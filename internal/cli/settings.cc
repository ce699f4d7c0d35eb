// Every setting the service reads, in the order --help lists them. The one table to change
// when a setting is added: --help prints it as it stands.
#include "internal/cli/cli.h"

namespace korvane::cli {
namespace {

constexpr Setting kSettings[] = {
    {"DB_PATH", "./korvane.db", "SQLite database file, relative to the working directory."},
    {"DATABASE_URL", "unset",
     "PostgreSQL connection string or URI (postgres://..., postgresql://... or libpq "
     "host=... dbname=...; anything else ends the start); set, it replaces DB_PATH and "
     "several instances may share the database."},
    {"DB_POOL_SIZE", "10", "With DATABASE_URL: PostgreSQL connections an instance keeps at most."},
    {"INSTANCE_ID", "<host>-<pid>",
     "With DATABASE_URL: this instance's name on the jobs it claims."},
    {"LEASE_TIMEOUT", "30",
     "With DATABASE_URL: seconds a claimed job stays this instance's without a renewal; after "
     "that another instance takes it over."},
    {"MIGRATIONS_DIR", "./migrations", "Directory of the .sql migration files run at every start."},
    {"HTTP_ADDR", "all interfaces", "Address the HTTP server binds, e.g. 127.0.0.1."},
    {"HTTP_PORT", "8080",
     "Port of the HTTP server. Not checked when read: a value that is not a port ends the start "
     "with the listen error."},
    {"MAX_WORKERS", "2",
     "Deployment workers (0 or less: none; more than 1024: 1024, with a log line)."},
    {"RECONCILE_TICK", "2",
     "Seconds between reconciler passes (whole seconds; 0, negative or too large: 2, with a log "
     "line)."},
    {"KUBECONFIG", ".env/cluster1.yaml", "Cluster access file handed to kubectl."},
    {"NAMESPACE", "default", "Namespace handed to kubectl."},
    {"IMAGE_PREFIX", "korvane",
     "Registry and namespace in front of image names, e.g. registry.example.com/team."},
    {"INGRESS_DOMAIN", "apps.korvane.local",
     "Base domain of the Ingress hosts repo-<id>.<domain>."},
    {"WORK_DIR", "/tmp", "Where the clone directories repo-<id> go."},
    {"CLONE_TIMEOUT", "600",
     "Seconds a git clone may run before it is killed and the job fails (0: no limit; negative: "
     "the default)."},
    {"BUILD_TIMEOUT", "1800", "The same for docker build."},
    {"PUSH_TIMEOUT", "900", "The same for docker push."},
    {"APPLY_TIMEOUT", "300", "The same for kubectl apply."},
    {"MAX_CONNECTIONS", "10000 or RLIMIT_NOFILE - 256, the lower",
     "Open HTTP connections at most; at the cap a new one closes the connection idle the "
     "longest, and gets 503 \"server busy\" at once when none is idle."},
    {"MAX_CONNECTIONS_PER_ADDRESS", "0",
     "Open HTTP connections at most from one client address; one beyond gets 503 \"server "
     "busy\" at once (0: no cap)."},
    {"DEPLOY_HISTORY", "20", "Deployments kept per repository (0: keep all)."},
    {"CLUSTER_LIFECYCLE", "off",
     "on: stop scales the app to 0, restart rolls it out again, delete removes its objects and "
     "clone; redeploy, the push webhook and rollback are served, and each image is also tagged "
     "with its commit."},
    {"LIFECYCLE_RETRY", "300",
     "Seconds before a failed stop, restart or delete is tried again (with CLUSTER_LIFECYCLE=on)."},
    {"WEBHOOK_SECRET", "unset",
     "Key of the push webhook's HMAC-SHA256 signature for every repository, beside each "
     "repository's own secret (GET /api/repos/{id}/hooks); unset: only the repository's own."},
    {"HOOK_SECRETS_KEY", "unset",
     "Key that seals the per-repository webhook secrets in the database (AES-256-GCM); unset: "
     "they are stored as is."},
    {"ROLLOUT_TIMEOUT", "0",
     "With CLUSTER_LIFECYCLE=on: seconds kubectl rollout status may wait after each apply (0: "
     "no wait)."},
    {"API_TOKEN", "unset",
     "Bearer token with full access. With any token set, every route but /health and "
     "/openapi.json needs one. Blanks at either end stop the start."},
    {"API_READ_TOKEN", "unset", "Bearer token for the GET routes and the event streams only."},
    {"API_TOKENS_FILE", "unset",
     "File of \"name scope token\" lines (scope admin, read or user:<id>), read at start; a "
     "file without a token line stops the start."},
    {"CORS_ORIGINS", "unset",
     "Comma list of origins given CORS replies, or * for read-only use from any origin."},
    {"ALLOWED_HOSTS", "unset",
     "Comma list of host names browsers may reach the service under, besides IP addresses, "
     "localhost and this machine's names; * allows any."},
    {"REPO_URL_SCHEMES", "any URL git takes",
     "Comma list of the URL forms a registration may use: https, http, ssh, git, file."},
    {"ALLOW_PRIVATE_HOSTS", "on",
     "off: refuse repository URLs whose host is not globally reachable (IANA's special-purpose "
     "registries: loopback, private, link-local, documentation, ...), multicast or does not "
     "resolve."},
    {"LOG_FORMAT", "text",
     "json: each log line is one JSON object {\"time\",\"level\",\"msg\",...}."},
};

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

}  // namespace korvane::cli
