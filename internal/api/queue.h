#pragma once

#include <optional>

#include "internal/api/endpoint.h"
#include "internal/api/router.h"

namespace korvane::api {

// GET /api/queue: the jobs running and waiting, in the order they were and will be taken
// (db::QueueStore), each {"repo_id", "repo_url", "user_id", "kind", "state" ("running" or
// "waiting"), "instance" (the holder, or null), "since"}; a caller bound to a user sees its
// own entries.
[[nodiscard]] Reply getQueue(const Services& services, const Call& call);
// GET /api/repos/{id}/queue: {"state": "waiting"|"running"|"none", "position": the place among
// the waiting (1: taken next) or null, "instance": the holder or null, "since": or null}.
[[nodiscard]] Reply getRepoQueue(const Services& services, const Call& call);

// With QUEUE_LIMIT: the 429 "queue is full" (Retry-After: 30) for a request that would queue
// one more job while the queue holds as many; nothing when there is room or no limit, or when
// the request is for a record `already_waiting` (its request replaces the waiting one).
[[nodiscard]] std::optional<Reply> QueueFull(const Services& services,
                                             bool already_waiting = false);

}  // namespace korvane::api
