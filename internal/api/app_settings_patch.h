#pragma once

// The body of PATCH /api/repos/{id}/settings and POST .../scale read into an app's settings.

#include <string_view>

#include "internal/config/app_limits.h"
#include "internal/model/app_settings.h"
#include "internal/model/error.h"

namespace korvane::api {

// `current` with the fields of the JSON object `body` changed, every rule checked; a field
// left out keeps its value, `null` takes the default back, and an object (resources, health)
// changes only the members it names. Fails on the first field that breaks a rule, so that
// nothing of the body is kept: kInvalidInput "Invalid JSON" for a body that is no JSON object,
// "unknown setting <name>" (nested names as "health.<name>"), or the rule's own line;
// kConflict "domain <name> is used by another app" for a name under the platform's domain.
[[nodiscard]] model::Result<model::AppSettings> PatchSettings(std::string_view body,
                                                              model::AppSettings current,
                                                              const config::AppLimits& limits);

// The body of a scale request, {"replicas": n}: the replica count, checked as above.
[[nodiscard]] model::Result<std::int64_t> ScaleReplicas(std::string_view body);

}  // namespace korvane::api
