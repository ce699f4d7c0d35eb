#pragma once

#include "internal/api/router.h"

namespace korvane::api {

// GET, POST or any method on /health: 200 with the JSON {"status":"ok"}.
[[nodiscard]] Reply handleHealth();

}  // namespace korvane::api
