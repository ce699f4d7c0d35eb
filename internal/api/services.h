#pragma once

#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/worker/job_log.h"

namespace korvane::api {

// What the handlers work with: the server's stores, bus and, when the server was given one,
// the workers' in-memory job lines. The server owns one and lends it to every handler call,
// on any pool thread; every member is thread-safe.
struct Services {
  Services(db::Database& db, events::Bus& bus, const worker::JobLog* job_log = nullptr)
      : repos(db.Repos()),
        deployments(db.Deployments()),
        requests(db.DeployRequests()),
        hooks(db.Hooks()),
        lifecycle(db.Lifecycle()),
        bus(&bus),
        job_log(job_log) {}

  db::RepoStore& repos;
  db::DeploymentStore& deployments;
  db::DeployRequestStore& requests;
  db::HookStore& hooks;
  db::LifecycleStore& lifecycle;
  events::Bus* bus;
  const worker::JobLog* job_log;  // may be null
};

}  // namespace korvane::api
