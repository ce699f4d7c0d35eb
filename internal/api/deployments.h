#pragma once

#include "internal/api/endpoint.h"
#include "internal/api/router.h"

namespace korvane::api {

// GET /api/repos/{id}/deployments: the repository's deployments, newest first.
[[nodiscard]] Reply listDeployments(const Services& services, const Call& call);
// GET /api/repos/{id}/deployments/{number}/log and .../latest/log: one deployment's log as
// text (a running one's lines so far).
[[nodiscard]] Reply getDeploymentLog(const Services& services, const Call& call);

// The same two replies for the rows of `call.id` as stored, without the record's own check
// (a preview's rows, under its key, after the caller checked the preview).
[[nodiscard]] Reply listDeploymentRows(const Services& services, const Call& call);
[[nodiscard]] Reply getDeploymentRowLog(const Services& services, const Call& call);

}  // namespace korvane::api
