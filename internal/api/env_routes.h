#pragma once

// An app's environment variables: the routes under /api/repos/{id}/env. Secret values are
// sealed before they are stored and never shown again: every reply and event gives a
// secret's name, never its value. Each change sends "env_updated" (names only) to
// /api/events and the log streams; with CLUSTER_LIFECYCLE=on it also asks for the change to
// be carried to a deployed app (a job of kind "env": the Secret applied and the Deployment
// restarted); without it the next deployment carries it.

#include "internal/api/endpoint.h"
#include "internal/api/router.h"
#include "internal/api/services.h"

namespace korvane::api {

// GET /api/repos/{id}/env: 200 [{"name","secret","value","updated_at"}] by name, "value"
// null for a secret.
[[nodiscard]] Reply getEnv(const Services& services, const Call& call);
// PUT /api/repos/{id}/env/{name} with {"value": "...", "secret": bool}: 201 when created,
// 200 when replaced, with the entry.
[[nodiscard]] Reply putEnv(const Services& services, const Call& call);
// DELETE /api/repos/{id}/env/{name}: 204; 404 "variable not found".
[[nodiscard]] Reply deleteEnv(const Services& services, const Call& call);
// PATCH /api/repos/{id}/env with {"set": {NAME: {"value", "secret"}}, "unset": [NAME]}: all
// or nothing; 200 with the whole list.
[[nodiscard]] Reply patchEnv(const Services& services, const Call& call);

}  // namespace korvane::api
