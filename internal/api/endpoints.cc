#include "internal/api/endpoint.h"
#include "internal/api/health.h"
#include "internal/api/metrics_endpoint.h"
#include "internal/api/repos.h"

namespace korvane::api {
namespace {

// Every endpoint the server answers. Store reads run on the read pool, everything that
// writes or decodes a body on the blocking pool.
constexpr Endpoint kEndpoints[] = {
    {"GET", "/api/repos", &getRepos, Pool::kRead},
    {"POST", "/api/repos", &createRepo, Pool::kWrite},
    {"GET", "/api/repos/{id}", &getRepo, Pool::kRead},
    {"DELETE", "/api/repos/{id}", &deleteRepo, Pool::kWrite},
    {"POST", "/api/repos/{id}/stop", &stopRepo, Pool::kWrite},
    {"POST", "/api/repos/{id}/restart", &restartRepo, Pool::kWrite},
    {"*", "/events", nullptr, Pool::kStream},
    {"*", "/health", &getHealth, Pool::kInline},
    {"GET", "/metrics", &getMetrics, Pool::kInline},
};

}  // namespace

std::span<const Endpoint> Endpoints() { return kEndpoints; }

}  // namespace korvane::api
