// korvane: registers Git repositories over HTTP and deploys each to a Kubernetes cluster.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/api/event_stream.h"
#include "internal/api/http.h"
#include "internal/appenv/variables.h"
#include "internal/auth/auth.h"
#include "internal/base/errno_text.h"
#include "internal/cli/cli.h"
#include "internal/cluster/relay.h"
#include "internal/config/app_limits.h"
#include "internal/config/config.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/events/lanes.h"
#include "internal/events/ring.h"
#include "internal/executor/process_groups.h"
#include "internal/k8s/app_rules.h"
#include "internal/logging/log.h"
#include "internal/metrics/repo_counts.h"
#include "internal/metrics/store_metrics.h"
#include "internal/notify/dispatcher.h"
#include "internal/notify/message.h"
#include "internal/reconciler/lease_keeper.h"
#include "internal/reconciler/reconciler.h"
#include "internal/systemd/notify.h"
#include "internal/urlpolicy/policy.h"
#include "internal/worker/job_log.h"
#include "internal/worker/job_queue.h"
#include "internal/worker/worker.h"

namespace {

using namespace korvane;

// Logs the error and ends the process at once, without any cleanup.
[[noreturn]] void fatal(const model::Error& error) {
  logging::ErrorLine(error.message);
  std::_Exit(1);
}

// Blocks SIGINT and SIGTERM in every thread (threads inherit the mask) and starts the watcher
// that takes the first one, logs it and cancels the root context. Later signals stay blocked
// and pending, so they change nothing.
std::jthread watchSignals(std::stop_source root) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::jthread([set, root]() mutable {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    logging::Line("shutdown signal received");
    root.request_stop();
  });
}

// Runs `start`, which starts a thread; a thread the system refuses is fatal, with a line
// naming it.
template <class F>
auto startThread(std::string_view what, F&& start) {
  try {
    return start();
  } catch (const std::system_error& e) {
    fatal(model::Error{
        fmt::format("failed to start the {} thread: {}", what, base::ErrnoText(e.code().value()))});
  }
}

// An exception that nothing caught ends the process with a line saying what it was, never
// silently.
[[noreturn]] void logTermination() {
  std::string what = "unknown exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  } else {
    what = "no active exception";
  }
  logging::Line("terminate called: " + what);
  std::abort();
}

void waitFor(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

// Tells the service manager, when one started us, and logs only a failure to.
void notifyManager(std::string_view state) {
  if (model::Result<bool> sent = systemd::Notify(state); !sent) logging::Line(sent.error().message);
}

// How long the start waits for the processes of an earlier run's groups to end once killed.
constexpr std::chrono::seconds kLeftoverWait{5};

// The groups of the children an earlier run in this WORK_DIR left running (it was killed, so
// its stop killed nothing) are killed before any job can reuse a clone directory; from here
// on, this run records its own. Not fatal: without the record only that clean-up is lost.
void takeOverProcessGroups(const std::string& work_dir) {
  model::Result<std::shared_ptr<executor::GroupFile>> groups = executor::GroupFile::Open(work_dir);
  if (!groups) {
    logging::Line(groups.error().message);
    return;
  }
  const executor::Leftovers left = (*groups)->KillLeftovers(kLeftoverWait);
  if (left.killed > 0) {
    logging::Logf("killed {} process group(s) left running by an earlier run in {}", left.killed,
                  work_dir);
  }
  if (left.still_running > 0) {
    logging::Logf("{} process(es) of an earlier run still running after SIGKILL",
                  left.still_running);
  }
  executor::InstallGroupFile(std::move(*groups));
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version answer before anything is opened.
  if (const std::optional<int> exit_code = cli::HandleArguments(argc, argv)) return *exit_code;
  config::Config cfg = config::Load();
  logging::SetFormat(logging::FormatNamed(cfg.log_format));
  if (const std::string notice = config::sanitizeReconcileTick(cfg); !notice.empty()) {
    logging::Line(notice);
  }
  if (const std::string notice = config::capMaxWorkers(cfg); !notice.empty()) {
    logging::Line(notice);
  }
  // A role or cap that needs the shared table ends the start without one.
  if (const std::string refused = config::checkInstanceRole(cfg); !refused.empty()) {
    fatal(model::Error{refused});
  }
  // An api instance runs no job and claims nothing; a builder serves no API.
  const bool runs_jobs = cfg.instance_role != config::kRoleAPI;
  const bool serves_api = cfg.instance_role != config::kRoleBuilder;
  model::Result<auth::Access> access = auth::Access::Load({.api_token = cfg.api_token,
                                                           .api_read_token = cfg.api_read_token,
                                                           .api_tokens_file = cfg.api_tokens_file,
                                                           .cors_origins = cfg.cors_origins,
                                                           .allowed_hosts = cfg.allowed_hosts});
  if (!access) fatal(access.error());
  // For the handlers and the workers, which get them as values.
  const config::DeployActions actions = config::DeployActionsOf(cfg);
  config::AppLimits app_limits = config::AppLimitsOf(cfg);
  // A bound that is no quantity would refuse every setting: the default instead, said once.
  if (!k8s::ParseQuantity(app_limits.max_cpu)) {
    logging::Logf("MAX_APP_CPU {:?} is no Kubernetes quantity: using {}", app_limits.max_cpu,
                  config::kDefaultMaxAppCpu);
    app_limits.max_cpu = std::string(config::kDefaultMaxAppCpu);
  }
  if (!k8s::ParseQuantity(app_limits.max_memory)) {
    logging::Logf("MAX_APP_MEMORY {:?} is no Kubernetes quantity: using {}", app_limits.max_memory,
                  config::kDefaultMaxAppMemory);
    app_limits.max_memory = std::string(config::kDefaultMaxAppMemory);
  }
  // Children inherit the environment: the credentials leave it before any thread or child.
  if (const std::string notice = config::scrubSecrets(); !notice.empty()) logging::Line(notice);
  std::set_terminate(logTermination);
  // A rule that cannot be read would leave registrations open: refused at start.
  model::Result<urlpolicy::Policy> url_policy =
      urlpolicy::ParsePolicy(cfg.repo_url_schemes, cfg.allow_private_hosts);
  if (!url_policy) fatal(url_policy.error());
  // Tenants share the service: none may have git read its own directories from the disk.
  if (access->TenantTokens()) {
    std::error_code ec;
    const std::filesystem::path db_file = std::filesystem::absolute(cfg.db_path, ec);
    url_policy->KeepTenantsOffLocalPaths(
        {.work_dir = cfg.work_dir,
         .database_dir = cfg.database_url.empty() ? db_file.parent_path().string() : "",
         .migrations_dir = cfg.migrations_dir});
  }
  // The server-wide notifications are signed: a list without a key would send them unsigned.
  const std::vector<std::string> notify_urls = notify::SplitURLs(cfg.notify_urls);
  if (!notify_urls.empty() && cfg.notify_secret.empty()) {
    fatal(
        model::Error{"NOTIFY_URLS is set but NOTIFY_SECRET is not: the server-wide "
                     "notifications need a key to sign with"});
  }
  for (const std::string& url : notify_urls) {
    if (std::optional<std::string> refused =
            notify::CheckURL(url, url_policy->AllowsPrivateHosts())) {
      fatal(model::Error{"NOTIFY_URLS: " + *refused});
    }
  }
  // A DATABASE_URL that is no PostgreSQL connection string would be read as a database name.
  if (!cfg.database_url.empty()) {
    if (model::Status s = db::CheckDatabaseURL(cfg.database_url); !s) fatal(s.error());
  }
  // Before the workers and the reconciler: no job runs until the old groups are gone.
  takeOverProcessGroups(cfg.work_dir);

  std::stop_source root;
  std::jthread signal_watcher = startThread("signal watcher", [&] { return watchSignals(root); });
  signal_watcher.detach();  // it may wait for ever once the stop came from elsewhere

  metrics::ObserveStores(metrics::Global());  // the stores' failures and commits, for /metrics
  // DATABASE_URL selects PostgreSQL, shared by several instances; else SQLite at DB_PATH.
  const std::unique_ptr<db::Database> opened =
      db::NewDatabase({.db_path = cfg.db_path,  // SQLite touches no file yet
                       .database_url = cfg.database_url,
                       .pool_size = static_cast<std::size_t>(cfg.db_pool_size)});
  db::Database& database = *opened;
  if (model::Status s = db::Migrate(database, cfg.migrations_dir); !s) fatal(s.error());
  if (!cfg.database_url.empty()) {
    model::Result<std::string> target = db::DescribePostgres(cfg.database_url);
    if (!target) fatal(target.error());
    logging::Logf("Using PostgreSQL database {} as instance {}", *target, cfg.instance_id);
  }
  // On a shared database the leases are the only recovery: another instance's "deploying"
  // records and "running" deployments may be its live jobs.
  const bool claims = database.Claims() != nullptr;
  if (!claims) {
    if (model::Status s = reconciler::RecoverInterrupted(database); !s) fatal(s.error());
    if (model::Status s = reconciler::RecoverInterruptedDeployments(database); !s) {
      fatal(s.error());
    }
    // Previews left deploying by a crash deploy again; their teardowns and stops are due anyway.
    if (model::Result<std::int64_t> n = database.Previews().RecoverInterrupted(); !n) {
      fatal(n.error());
    }
  }
  // The keys of the apps' secret variables; every stored secret must open under one of them
  // before any request or job, and those under an older key are sealed again under the first.
  model::Result<std::unique_ptr<appenv::SecretKeys>> secret_keys = appenv::SecretKeys::Load(
      {.key_file = cfg.secrets_key_file,
       .made_file = cfg.database_url.empty() ? cfg.db_path + ".secrets-key" : std::string()});
  if (!secret_keys) fatal(secret_keys.error());
  if (model::Result<appenv::StartCheck> check =
          appenv::CheckAndReseal(database.Env(), *(*secret_keys)->Current());
      !check) {
    fatal(check.error());
  } else {
    if (check->resealed > 0) {
      logging::Logf("sealed {} secret variable(s) again under the first key of {}", check->resealed,
                    appenv::kKeyFileSetting);
    }
    if (check->unreadable > 0) {
      logging::Logf("{} secret variable(s) cannot be decrypted; their apps do not deploy",
                    check->unreadable);
    }
  }
  if (model::Status s = database.Notifications().SetServerWide(notify_urls); !s) fatal(s.error());
  // Off the request and job threads; a receiver that never answers holds up neither, nor the
  // stop.
  notify::Dispatcher notifications(
      database.Notifications(),
      {.instance = cfg.instance_id,
       .retry_base = std::chrono::milliseconds(cfg.notify_retry_ms),
       .lease = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.lease_timeout),
       .allow_private_hosts = url_policy->AllowsPrivateHosts(),
       .public_url = cfg.public_url,
       .server_secret = cfg.notify_secret,
       .sealing_key = actions.hook_secrets_key});
  if (model::Status s = startThread("notifications", [&] { return notifications.Start(); }); !s) {
    fatal(s.error());
  }
  std::optional<metrics::RepoCountRefresher> repo_counts;  // korvane_repos for /metrics
  startThread("repo counts", [&] { repo_counts.emplace(database, metrics::Global()); });

  worker::JobQueue jobs(worker::kJobQueueCapacity);
  std::unique_ptr<events::Bus> bus = events::NewBus();
  worker::JobLog job_log;
  events::EventRing event_ring;
  api::EventStreams event_streams(event_ring);
  // On PostgreSQL every event goes through the shared table: the relay writes this instance's
  // events and feeds every instance's, with their shared ids, to the ring, the bus's
  // subscribers and the job log. The sink then takes only the pipeline's events.
  std::unique_ptr<cluster::Relay> relay;
  std::optional<std::stop_callback<std::function<void()>>> close_sink;
  events::SubscriptionPtr sink;
  // The commands' output lines reach the drainer through lanes of their own (events/lanes.h).
  auto lanes = std::make_shared<events::LaneHub>();
  if (const std::string shared = database.SharedConninfo(); !shared.empty()) {
    relay = std::make_unique<cluster::Relay>(
        shared, cluster::RelayOptions{.instance = cfg.instance_id},
        cluster::RelaySinks{.ring = &event_ring,
                            .bus = bus.get(),
                            .foreign = [&job_log](std::span<const events::EventPtr> batch) {
                              job_log.Record(batch);
                            }});
    if (model::Status s = relay->Start(); !s) fatal(s.error());
    bus->SetPublishHook([&relay](events::EventPtr e) { relay->Publish(std::move(e)); });
    sink = std::make_shared<events::Subscription>(events::kSubscriptionCapacity, lanes->Waker());
    close_sink.emplace(root.get_token(), [sink] { sink->Close(); });
  } else {
    sink = bus->Subscribe(root.get_token(), lanes->Waker());
  }
  // The sink's events (on SQLite the handlers' bus events among them) go to the job log and
  // then to the event ring or the relay, one batch at a time, on one thread.
  std::optional<worker::SinkDrainer> drainer;
  startThread("event sink drainer", [&] {
    drainer.emplace(
        sink, job_log,
        [&](std::span<const events::EventPtr> batch) {
          if (relay) {
            relay->PublishPipeline(batch);
          } else {
            event_ring.Append(batch);
          }
        },
        lanes);
  });

  const worker::StepTimeouts timeouts{.clone = cfg.clone_timeout,
                                      .build = cfg.build_timeout,
                                      .push = cfg.push_timeout,
                                      .apply = cfg.apply_timeout};
  const worker::Destinations destinations{.work_dir = cfg.work_dir,
                                          .image_prefix = cfg.image_prefix,
                                          .ingress_domain = cfg.ingress_domain,
                                          .url_policy = *url_policy,
                                          .secret_keys = secret_keys->get(),
                                          .repo_dockerfile = cfg.repo_dockerfile,
                                          .tls_issuer = cfg.tls_cluster_issuer};
  worker::CancelRegistry cancels;  // deployment jobs a stop or delete cancels (CLUSTER_LIFECYCLE)
  worker::StepBoard step_board;    // the step each running build reached, for the queue route
  const worker::LifecycleSettings lifecycle{.enabled = cfg.cluster_lifecycle,
                                            .retry_delay = cfg.lifecycle_retry,
                                            .cancels = &cancels,
                                            .actions = actions};
  std::vector<std::jthread> workers;
  for (std::int64_t i = 0; runs_jobs && i < cfg.max_workers; ++i) {
    try {
      workers.emplace_back([&, i, token = root.get_token()] {
        worker::Worker w = worker::NewWorker(
            i, database, *sink, jobs, cfg.kubeconfig, cfg.namespace_name, timeouts, destinations,
            {.log = &job_log, .keep = cfg.deploy_history, .steps = &step_board});
        w.SetLifecycle(lifecycle);
        w.SetFencing(cfg.instance_id);  // on a shared database only
        w.SetPreviewLease(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.lease_timeout));
        w.SetPreviewCaps({.total = cfg.max_concurrent_jobs, .per_user = cfg.max_jobs_per_user});
        w.Run(token);
      });
    } catch (const std::system_error& e) {
      // The system refused another thread: the workers started so far carry the load.
      logging::Logf("failed to start worker {}: {}; running with {} workers", i,
                    base::ErrnoText(e.code().value()), workers.size());
      break;
    }
  }

  reconciler::Reconciler reconciler = reconciler::NewReconciler(database, jobs, cfg.reconcile_tick);
  if (cfg.cluster_lifecycle) reconciler.EnableLifecycle(&cancels);
  if (cfg.cluster_lifecycle) {
    reconciler.EnablePreviews(
        {.ttl = cfg.preview_ttl,
         .instance = claims ? cfg.instance_id : std::string("local"),
         .lease = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.lease_timeout),
         .action_retry = cfg.lifecycle_retry});
  }
  reconciler.SetQueueLimit(cfg.queue_limit);
  const auto lease = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.lease_timeout);
  std::jthread lease_task;
  std::jthread poke_task;
  if (claims && runs_jobs) {
    reconciler.EnablePostgresClaims(
        {.instance = cfg.instance_id,
         .lease = lease,
         .workers = workers.size(),
         .cancels = &cancels,
         .caps = {.total = cfg.max_concurrent_jobs, .per_user = cfg.max_jobs_per_user}});
    lease_task = startThread("lease keeper", [&] {
      return std::jthread(
          [&, token = root.get_token()] { reconciler::LeaseKeeper(reconciler, lease).Run(token); });
    });
    // Records made or changed here, or on another instance, are claimed now, not on the tick.
    poke_task = startThread("reconciler poke", [&] {
      return std::jthread(
          [&, changes = bus->Subscribe(root.get_token()), token = root.get_token()] {
            reconciler.PokeOnChanges(*changes, token);
          });
    });
  }
  std::jthread reconciler_task;
  if (runs_jobs) {
    reconciler_task = startThread("reconciler", [&] {
      return std::jthread([&, token = root.get_token()] { reconciler.Run(token); });
    });
  }

  std::unique_ptr<api::HTTPServer> server = api::NewHTTPServer(
      database, *bus,
      api::ServerLimits{
          .max_connections = static_cast<std::size_t>(cfg.max_connections),
          .max_connections_per_address = static_cast<std::size_t>(cfg.max_connections_per_address)},
      &job_log, &event_streams);
  server->SetAccess(std::move(*access));
  server->Configure(actions, std::move(*url_policy));
  server->ConfigureEnv(secret_keys->get(), sink.get());
  server->ConfigureApps(app_limits);
  if (!serves_api) server->ServeNoAPI();
  server->SetQueueLimit(cfg.queue_limit);
  server->SetStepBoard(&step_board);
  server->ConfigurePreviews(cfg.preview_limit, cfg.preview_ttl, cfg.preview_forks,
                            cfg.ingress_domain);
  server->OnListening([] { notifyManager("READY=1"); });
  const std::string addr = config::ListenAddress(cfg);
  std::jthread http_task = startThread("HTTP server", [&] {
    return std::jthread([&] {
      logging::Logf("HTTP server listening on {}", addr);
      model::Status s = server->Start(addr);
      // kCancelled: ended by Shutdown.
      if (!s && !s.error().Is(model::ErrorKind::kCancelled)) fatal(s.error());
    });
  });

  waitFor(root.get_token());

  logging::Line("shutting down...");
  notifyManager("STOPPING=1");
  (void)server->Shutdown();
  // The job queue closes only once nothing can put on it any more.
  if (reconciler_task.joinable()) reconciler_task.join();
  jobs.Close();
  workers.clear();  // joins every worker
  if (claims && runs_jobs) {
    lease_task.join();
    poke_task.join();
    reconciler.ReleaseClaims();  // the jobs still queued: another instance may take them now
  }
  notifications.Stop();  // what is in flight stays pending, sent again by the next start
  logging::Line("bye");
  http_task.join();
  drainer->Wait();
  if (relay) relay->Stop();  // writes out what the outbox holds
  repo_counts->Stop();
  database.Close();
  root.request_stop();
  return 0;
}
