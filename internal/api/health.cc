/*
 * Builds a constant JSON health reply without consulting any service.
 */
#include "internal/api/health.h"

#include <string>

#include "internal/model/json.h"

namespace korvane::api {

Reply handleHealth() {
  std::string body = "{";
  model::json::AppendString(body, "status");
  body += ':';
  model::json::AppendString(body, "ok");
  body += '}';
  return JSONReply(body, 200);
}

// serveOne answers HTTP/1.1 keep-alive probes before routing, so those skip this endpoint.
Reply getHealth(const Services&, const Call&) { return handleHealth(); }

}  // namespace korvane::api
