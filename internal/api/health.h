#pragma once

#include "internal/api/endpoint.h"
#include "internal/api/router.h"

namespace korvane::api {

// GET, POST or any method on /health: 200 with the JSON {"status":"ok"}.
[[nodiscard]] Reply handleHealth();
// The same, as an endpoint.
[[nodiscard]] Reply getHealth(const Services& services, const Call& call);

}  // namespace korvane::api
