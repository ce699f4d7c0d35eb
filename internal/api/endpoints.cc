/*
 * Holds the server's endpoint table as one constexpr array and derives from it, at compile time,
 * what the rest of the server asks about its rows. A second array of access rules is built index
 * for index from the first, so a row's position is the only link between the two. Static
 * assertions stop the build when the table outgrows the request metrics or names more than one
 * probe. The functions at the end hand out views, references and pointers into these two arrays,
 * which live as long as the program and never change, so they can be called from more than one
 * thread without a lock.
 */
#include <algorithm>
#include <array>
#include <cstddef>

#include "internal/api/app_settings_routes.h"
#include "internal/api/capabilities.h"
#include "internal/api/deployments.h"
#include "internal/api/endpoint.h"
#include "internal/api/env_routes.h"
#include "internal/api/health.h"
#include "internal/api/lifecycle_routes.h"
#include "internal/api/metrics_endpoint.h"
#include "internal/api/notifications.h"
#include "internal/api/openapi.h"
#include "internal/api/previews.h"
#include "internal/api/queue.h"
#include "internal/api/repos.h"
#include "internal/api/ui.h"
#include "internal/metrics/metrics.h"

namespace korvane::api {
namespace {

using auth::Guard;

// Every endpoint the server answers. Store reads run on the read pool, everything that
// writes or decodes a body on the blocking pool. Tenant-scoped rows keep to the records of a
// caller bound to a user (Call::user).
// One row, one or two lines:
// clang-format off
constexpr Endpoint kEndpoints[] = {
    // HEAD on the two record routes keeps its "Method not allowed".
    {.method = "GET", .pattern = "/api/repos", .handler = &getRepos, .pool = Pool::kRead,
     .access = Guard::kRead, .tenant_scoped = true, .head = false},
    {.method = "POST", .pattern = "/api/repos", .handler = &createRepo, .pool = Pool::kWrite,
     .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}", .handler = &getRepo, .pool = Pool::kRead,
     .access = Guard::kRead, .tenant_scoped = true, .head = false},
    {.method = "DELETE", .pattern = "/api/repos/{id}", .handler = &deleteRepo,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "POST", .pattern = "/api/repos/{id}/stop", .handler = &stopRepo,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "POST", .pattern = "/api/repos/{id}/restart", .handler = &restartRepo,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}/deployments", .handler = &listDeployments,
     .pool = Pool::kRead, .access = Guard::kRead, .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}/deployments/{number}/log",
     .handler = &getDeploymentLog, .pool = Pool::kRead, .access = Guard::kRead,
     .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}/logs/stream", .pool = Pool::kStream,
     .access = Guard::kRead, .stream = Stream::kRepoLog},
    {.method = "GET", .pattern = "/api/events", .pool = Pool::kStream, .access = Guard::kRead,
     .stream = Stream::kEvents},
    {.method = "*", .pattern = "/events", .pool = Pool::kStream, .access = Guard::kRead,
     .stream = Stream::kBus},
    {.method = "*", .pattern = "/health", .handler = &getHealth, .pool = Pool::kInline,
     .access = Guard::kOpen, .probe = true, .builder = true},
    {.method = "GET", .pattern = "/openapi.json", .handler = &getOpenAPI, .pool = Pool::kInline,
     .access = Guard::kOpen},
    {.method = "GET", .pattern = "/metrics", .handler = &getMetrics, .pool = Pool::kInline,
     .access = Guard::kRead, .builder = true},
    // No records: a token bound to a user may read it too.
    {.method = "GET", .pattern = "/api/capabilities", .handler = &getCapabilities,
     .pool = Pool::kInline, .access = Guard::kRead, .tenant_scoped = true},
    // The dashboard's files: open, and so is every answer under their paths.
    {.method = "GET", .pattern = "/ui", .handler = &redirectUI, .pool = Pool::kInline,
     .access = Guard::kOpenPath},
    {.method = "HEAD", .pattern = "/ui", .handler = &redirectUI, .pool = Pool::kInline,
     .access = Guard::kOpenPath},
    {.method = "GET", .pattern = "/ui/", .handler = &getUI, .pool = Pool::kInline,
     .access = Guard::kOpenPath},
    {.method = "HEAD", .pattern = "/ui/", .handler = &getUI, .pool = Pool::kInline,
     .access = Guard::kOpenPath},
    {.method = "GET", .pattern = "/ui/{file}", .handler = &getUI, .pool = Pool::kInline,
     .access = Guard::kOpenPath},
    {.method = "HEAD", .pattern = "/ui/{file}", .handler = &getUI, .pool = Pool::kInline,
     .access = Guard::kOpenPath},
    {.method = "POST", .pattern = "/api/repos/{id}/redeploy", .handler = &redeployRepo,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    // The signature is its credential: no token.
    {.method = "POST", .pattern = "/api/repos/{id}/hooks/push", .handler = &repoHook,
     .pool = Pool::kWrite, .access = Guard::kOpen, .gate = Gate::kDeployActions},
    // Reveals the secret, so a read token may not; may write a new one.
    {.method = "GET", .pattern = "/api/repos/{id}/hooks", .handler = &getHooks,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    {.method = "POST", .pattern = "/api/repos/{id}/hooks/rotate", .handler = &rotateHookSecret,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    {.method = "POST", .pattern = "/api/repos/{id}/deployments/{number}/rollback",
     .handler = &rollbackDeployment, .pool = Pool::kWrite, .access = Guard::kAdmin,
     .tenant_scoped = true, .gate = Gate::kDeployActions},
    // An app's environment variables; secret values are never shown, so a read token may list.
    {.method = "GET", .pattern = "/api/repos/{id}/env", .handler = &getEnv, .pool = Pool::kRead,
     .access = Guard::kRead, .tenant_scoped = true},
    {.method = "PATCH", .pattern = "/api/repos/{id}/env", .handler = &patchEnv,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "PUT", .pattern = "/api/repos/{id}/env/{name}", .handler = &putEnv,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "DELETE", .pattern = "/api/repos/{id}/env/{name}", .handler = &deleteEnv,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}/settings", .handler = &getSettings,
     .pool = Pool::kRead, .access = Guard::kRead, .tenant_scoped = true},
    {.method = "PATCH", .pattern = "/api/repos/{id}/settings", .handler = &patchSettings,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "POST", .pattern = "/api/repos/{id}/scale", .handler = &scaleRepo,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    // A subscription's secret is shown once, when it is made.
    {.method = "POST", .pattern = "/api/repos/{id}/notifications", .handler = &createNotification,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}/notifications", .handler = &listNotifications,
     .pool = Pool::kRead, .access = Guard::kRead, .tenant_scoped = true},
    {.method = "DELETE", .pattern = "/api/repos/{id}/notifications/{number}",
     .handler = &deleteNotification, .pool = Pool::kWrite, .access = Guard::kAdmin,
     .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}/notifications/{number}/deliveries",
     .handler = &listNotificationDeliveries, .pool = Pool::kRead, .access = Guard::kRead,
     .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/queue", .handler = &getQueue, .pool = Pool::kRead,
     .access = Guard::kRead, .tenant_scoped = true},
    {.method = "GET", .pattern = "/api/repos/{id}/queue", .handler = &getRepoQueue,
     .pool = Pool::kRead, .access = Guard::kRead, .tenant_scoped = true},
    // Preview environments: the repository's tenant rules, with CLUSTER_LIFECYCLE=on only. The
    // sub-resource's POST row comes before the action's, which would take its path.
    {.method = "POST", .pattern = "/api/repos/{id}/previews/{name}/redeploy",
     .handler = &redeployPreview, .pool = Pool::kWrite, .access = Guard::kAdmin,
     .tenant_scoped = true, .gate = Gate::kDeployActions},
    {.method = "POST", .pattern = "/api/repos/{id}/previews", .handler = &createPreview,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    {.method = "GET", .pattern = "/api/repos/{id}/previews", .handler = &listPreviews,
     .pool = Pool::kRead, .access = Guard::kRead, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    {.method = "GET", .pattern = "/api/repos/{id}/previews/{name}", .handler = &getPreview,
     .pool = Pool::kRead, .access = Guard::kRead, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    {.method = "DELETE", .pattern = "/api/repos/{id}/previews/{name}", .handler = &deletePreview,
     .pool = Pool::kWrite, .access = Guard::kAdmin, .tenant_scoped = true,
     .gate = Gate::kDeployActions},
    {.method = "GET", .pattern = "/api/repos/{id}/previews/{name}/deployments",
     .handler = &listPreviewDeployments, .pool = Pool::kRead, .access = Guard::kRead,
     .tenant_scoped = true, .gate = Gate::kDeployActions},
    {.method = "GET", .pattern = "/api/repos/{id}/previews/{name}/deployments/{number}/log",
     .handler = &getPreviewDeploymentLog, .pool = Pool::kRead, .access = Guard::kRead,
     .tenant_scoped = true, .gate = Gate::kDeployActions},
    {.method = "GET", .pattern = "/api/repos/{id}/previews/{name}/logs/stream",
     .pool = Pool::kStream, .access = Guard::kRead, .stream = Stream::kPreviewLog,
     .gate = Gate::kDeployActions},
};
// clang-format on
constexpr std::size_t kRows = std::size(kEndpoints);

// Builds the rules in table order, so that element i describes row i; AccessRule depends on that,
// and skipping or sorting rows here would pair endpoints with the wrong guard. Taking the array by
// reference with its length in the type means a table of another size does not compile.
constexpr std::array<auth::Rule, kRows> rulesOf(const Endpoint (&rows)[kRows]) {
  std::array<auth::Rule, kRows> out{};
  for (std::size_t i = 0; i < kRows; ++i) {
    // The stream flag comes from the pool, not from Endpoint::stream: the "/events" row is in
    // Pool::kStream and gets true, "/health" is in Pool::kInline and gets false. The gate is not
    // copied, so a row behind a setting that is off still has its rule in the array. The method
    // and pattern are views of the string literals in the table, which outlive the rules.
    out[i] = auth::Rule{.method = rows[i].method,
                        .pattern = rows[i].pattern,
                        .guard = rows[i].access,
                        .tenant_scoped = rows[i].tenant_scoped,
                        .stream = rows[i].pool == Pool::kStream};
  }
  return out;
}
// Computed by the compiler, so the rules are ready before any code runs and cannot be read
// half-built by another static initializer.
constexpr std::array<auth::Rule, kRows> kRules = rulesOf(kEndpoints);

// The request metrics keep a series per distinct pattern and one for everything else.
constexpr std::size_t distinctPatterns() {
  // Counts a row only when no earlier row has the same pattern. In the first four rows, GET
  // "/api/repos" counts, POST "/api/repos" does not, GET "/api/repos/{id}" counts and DELETE on it
  // does not, which leaves n at 2. Comparing each row with those before it is quadratic, but the
  // only use is in a static assertion, so it costs build time and nothing at run time.
  std::size_t n = 0;
  for (std::size_t i = 0; i < kRows; ++i) {
    bool first = true;
    // Once an earlier row matches, the flag stays false for the rest of the scan. Patterns are
    // compared as plain text, so "/ui", "/ui/" and "/ui/{file}" are three patterns, though their
    // GET and HEAD rows make six.
    for (std::size_t j = 0; j < i; ++j)
      first = first && kEndpoints[j].pattern != kEndpoints[i].pattern;
    if (first) ++n;
  }
  return n;
}
// The added one is the series for requests that belong to no pattern. A new method on an existing
// pattern leaves the sum as it is; a new pattern raises it by one, even behind a closed gate,
// because the count ignores gates.
static_assert(distinctPatterns() + 1 <= metrics::kMaxRoutes,
              "more patterns than the request metrics have routes: raise metrics::kMaxRoutes");

// The cast is there because std::count_if returns a signed difference, while the result is
// compared and returned as a size.
constexpr std::size_t probes() {
  return static_cast<std::size_t>(std::count_if(std::begin(kEndpoints), std::end(kEndpoints),
                                                [](const Endpoint& e) { return e.probe; }));
}
// Zero is allowed: ProbeRow then returns null and serveOne skips its preformatted answer. With two
// probe rows, ProbeRow would find just the first, and the other would be marked as a probe without
// being treated as one.
static_assert(probes() <= 1, "at most one probe row");

}  // namespace

// The span covers the whole table, gated rows included, so a caller that walks it has to apply
// Gates::Open itself. Pointers to its elements stay valid for the life of the program.
std::span<const Endpoint> Endpoints() { return kEndpoints; }

// Index i here belongs to index i of Endpoints().
std::span<const auth::Rule> AccessRules() { return kRules; }

// Finds the rule by the row's address: the distance from the start of the table is the index, so
// the GET "/api/repos/{id}" row, third in the table, gives kRules[2]. The argument must therefore
// be an element of the table itself; for a copy of a row the subtraction has no meaning, and no
// check catches it. A request that matched no row has no rule, which is why checkAccess tests for
// null before calling this.
const auth::Rule& AccessRule(const Endpoint& row) {
  return kRules[static_cast<std::size_t>(&row - kEndpoints)];
}

// Looks at the path alone, not the method: on a builder, a POST to "/metrics" passes this test and
// is left to routing to answer. The comparison is exact, so "/health/" does not match "/health",
// and a row marked builder can only be reached this way if its pattern has no placeholder such as
// "{id}".
bool ServedOnBuilders(std::string_view target) {
  // For "/metrics?x=1" the question mark is at 8 and the path is the first 8 characters. Without
  // one, find returns npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  return std::any_of(std::begin(kEndpoints), std::end(kEndpoints),
                     [path](const Endpoint& e) { return e.builder && e.pattern == path; });
}

// Searches the table on each call; the static assertion above makes the first match the only one.
const Endpoint* ProbeRow() {
  const auto* found = std::find_if(std::begin(kEndpoints), std::end(kEndpoints),
                                   [](const Endpoint& e) { return e.probe; });
  // The end pointer is not a row and must not be dereferenced, so a failed search becomes null,
  // the value serveOne tests before it compares the target with the probe's pattern.
  return found == std::end(kEndpoints) ? nullptr : found;
}

}  // namespace korvane::api
