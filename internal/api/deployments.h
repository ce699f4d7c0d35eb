#pragma once

#include "internal/api/endpoint.h"
#include "internal/api/router.h"

namespace korvane::api {

// GET /api/repos/{id}/deployments: the repository's deployments, newest first.
[[nodiscard]] Reply listDeployments(const Services& services, const Call& call);
// GET /api/repos/{id}/deployments/{number}/log and .../latest/log: one deployment's log as
// text (a running one's lines so far).
[[nodiscard]] Reply getDeploymentLog(const Services& services, const Call& call);

}  // namespace korvane::api
