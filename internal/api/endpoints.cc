#include "internal/api/deployments.h"
#include "internal/api/endpoint.h"
#include "internal/api/health.h"
#include "internal/api/lifecycle_routes.h"
#include "internal/api/metrics_endpoint.h"
#include "internal/api/openapi.h"
#include "internal/api/repos.h"
#include "internal/api/ui.h"

namespace korvane::api {
namespace {

// Every endpoint the server answers. Store reads run on the read pool, everything that
// writes or decodes a body on the blocking pool. Rows marked true keep to the records of a
// caller bound to a user (Call::user).
constexpr Endpoint kEndpoints[] = {
    {"GET", "/api/repos", &getRepos, Pool::kRead, true},
    {"POST", "/api/repos", &createRepo, Pool::kWrite, true},
    {"GET", "/api/repos/{id}", &getRepo, Pool::kRead, true},
    {"DELETE", "/api/repos/{id}", &deleteRepo, Pool::kWrite, true},
    {"POST", "/api/repos/{id}/stop", &stopRepo, Pool::kWrite, true},
    {"POST", "/api/repos/{id}/restart", &restartRepo, Pool::kWrite, true},
    {"GET", "/api/repos/{id}/deployments", &listDeployments, Pool::kRead, true},
    {"GET", "/api/repos/{id}/deployments/{number}/log", &getDeploymentLog, Pool::kRead, true},
    {"GET", "/api/repos/{id}/logs/stream", nullptr, Pool::kStream},
    {"GET", "/api/events", nullptr, Pool::kStream},
    {"*", "/events", nullptr, Pool::kStream},
    {"*", "/health", &getHealth, Pool::kInline},
    {"GET", "/openapi.json", &getOpenAPI, Pool::kInline},
    {"GET", "/metrics", &getMetrics, Pool::kInline},
    {"GET", "/ui", &redirectUI, Pool::kInline},
    {"HEAD", "/ui", &redirectUI, Pool::kInline},
    {"GET", "/ui/", &getUI, Pool::kInline},
    {"HEAD", "/ui/", &getUI, Pool::kInline},
    {"GET", "/ui/{file}", &getUI, Pool::kInline},
    {"HEAD", "/ui/{file}", &getUI, Pool::kInline},
    // Served with CLUSTER_LIFECYCLE=on only.
    {"POST", "/api/repos/{id}/redeploy", &redeployRepo, Pool::kWrite, true, &lifecycleRoutesOn},
    {"POST", "/api/repos/{id}/hooks/push", &pushHook, Pool::kWrite, false, &lifecycleRoutesOn},
    // Reveals the secret, so a read token may not (internal/auth); may write a new one.
    {"GET", "/api/repos/{id}/hooks", &getHooks, Pool::kWrite, true, &lifecycleRoutesOn},
    {"POST", "/api/repos/{id}/hooks/rotate", &rotateHookSecret, Pool::kWrite, true,
     &lifecycleRoutesOn},
    {"POST", "/api/repos/{id}/deployments/{number}/rollback", &rollbackDeployment, Pool::kWrite,
     true, &lifecycleRoutesOn},
};

}  // namespace

std::span<const Endpoint> Endpoints() { return kEndpoints; }

}  // namespace korvane::api
