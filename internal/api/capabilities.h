#pragma once

#include "internal/api/router.h"
#include "internal/api/services.h"

namespace korvane::api {

// GET /api/capabilities: what this server serves, for clients (the dashboard) that show a
// feature's controls only where it exists, e.g. {"lifecycle":true,"tokens":false,"env":true,
// "settings":true,"previews":false,"queue":true,"ingress_domain":"apps.example.com"}. Read from
// the routes served and the settings, never guessed.
[[nodiscard]] Reply getCapabilities(const Services& services, const Call& call);

}  // namespace korvane::api
