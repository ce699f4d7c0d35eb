#include "internal/api/deployments.h"

#include "internal/api/services.h"

namespace korvane::api {

// Not built yet: the deployment history lands with its store.
Reply listDeployments(const Services&, const Call&) { return PlainError("not implemented", 501); }
Reply getDeploymentLog(const Services&, const Call&) { return PlainError("not implemented", 501); }

}  // namespace korvane::api
