#pragma once

#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/api/router.h"

namespace korvane::api {

// The OpenAPI description of this server (api/openapi.json, compiled into the binary).
[[nodiscard]] std::string_view OpenAPIDocument();
// GET /openapi.json: 200, "Content-Type: application/json", the document byte for byte.
// Needs no store: runs inline.
[[nodiscard]] Reply getOpenAPI(const Services& services, const Call& call);

}  // namespace korvane::api
