#pragma once

// The notification subscriptions of a repository (internal/notify delivers them).

#include "internal/api/endpoint.h"
#include "internal/api/router.h"
#include "internal/api/services.h"

namespace korvane::api {

// POST /api/repos/{id}/notifications {"url","events":[...],"format":"json"|"slack"}: 201
// with the subscription and its secret, shown this once; 400 for a bad body, an unknown event
// ("unknown event <name>") or a URL the policy refuses (its reason); 409 "notification limit
// reached".
[[nodiscard]] Reply createNotification(const Services& services, const Call& call);
// GET /api/repos/{id}/notifications: the subscriptions, without secrets.
[[nodiscard]] Reply listNotifications(const Services& services, const Call& call);
// DELETE /api/repos/{id}/notifications/{nid}: 204; 404 "notification not found".
[[nodiscard]] Reply deleteNotification(const Services& services, const Call& call);
// GET /api/repos/{id}/notifications/{nid}/deliveries: the newest 50, newest first.
[[nodiscard]] Reply listNotificationDeliveries(const Services& services, const Call& call);

}  // namespace korvane::api
