#pragma once

#include <chrono>
#include <string>

#include "internal/appenv/keyring.h"
#include "internal/config/app_limits.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/urlpolicy/policy.h"
#include "internal/worker/job_log.h"
#include "internal/worker/step_board.h"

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
        env(db.Env()),
        app_settings(db.AppSettings()),
        notifications(&db.Notifications()),
        queue(db.Queue()),
        commits(db.Commits()),
        previews(&db.Previews()),
        bus(&bus),
        job_log(job_log) {}

  db::RepoStore& repos;
  db::DeploymentStore& deployments;
  db::DeployRequestStore& requests;
  db::HookStore& hooks;
  db::LifecycleStore& lifecycle;
  db::EnvStore& env;
  db::AppSettingsStore& app_settings;
  db::NotificationStore* notifications;
  db::QueueStore& queue;
  db::CommitStore& commits;
  db::PreviewStore* previews;
  events::Bus* bus;
  const worker::JobLog* job_log;    // may be null
  config::DeployActions actions{};  // redeploy, push webhook, rollback; default: off
  urlpolicy::Policy url_policy{};   // what a registration's URL may be; default: anything
  bool tokens = false;              // requests need an API token
  // The keys that seal secret variables; null: secrets are refused (as without a key file on
  // a shared database).
  appenv::SecretKeys* secret_keys = nullptr;
  // Where "env_updated" goes: the feed of /api/events and the log streams (the worker event
  // sink), not the bus, so that /events keeps its three types; null: not sent.
  events::Subscription* stream_events = nullptr;
  config::AppLimits app_limits{};  // what an app's settings may ask for
  // QUEUE_LIMIT: a request that would queue a job past this many gets 429; 0: no limit.
  std::int64_t queue_limit = 0;
  // Preview environments (with `actions` on): PREVIEW_LIMIT, PREVIEW_TTL, PREVIEW_FORKS and
  // the INGRESS_DOMAIN their hosts are under.
  std::int64_t preview_limit = 10;
  std::chrono::seconds preview_ttl{};
  bool preview_forks = false;
  std::string previews_domain{"apps.korvane.local"};
  bool serves_api = true;  // false on a builder: only /health and /metrics are answered
  // The step each job running in this process reached (the queue route's "step"); may be null.
  const worker::StepBoard* steps = nullptr;
};

}  // namespace korvane::api
