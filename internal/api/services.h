#pragma once

#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/urlpolicy/policy.h"
#include "internal/worker/job_log.h"

namespace korvane::api {

// What the handlers work with: the server's stores, bus, settings and, when the server was
// given one, the workers' in-memory job lines. The server owns one and lends it to every
// handler call, on any pool thread; every member is thread-safe (the settings are only read).
struct Services {
  Services(db::Database& db, events::Bus& bus, const worker::JobLog* job_log = nullptr)
      : repos(db.Repos()),
        deployments(db.Deployments()),
        requests(db.DeployRequests()),
        hooks(db.Hooks()),
        lifecycle(db.Lifecycle()),
        queue(db.Queue()),
        bus(&bus),
        job_log(job_log) {}

  db::RepoStore& repos;
  db::DeploymentStore& deployments;
  db::DeployRequestStore& requests;
  db::HookStore& hooks;
  db::LifecycleStore& lifecycle;
  db::QueueStore& queue;
  events::Bus* bus;
  const worker::JobLog* job_log;    // may be null
  config::DeployActions actions{};  // redeploy, push webhook, rollback; default: off
  // QUEUE_LIMIT: a request that would queue a job past this many gets 429; 0: no limit.
  std::int64_t queue_limit = 0;
  bool serves_api = true;          // false on a builder: only /health and /metrics are answered
  urlpolicy::Policy url_policy{};  // what a registration's URL may be; default: anything
};

}  // namespace korvane::api
