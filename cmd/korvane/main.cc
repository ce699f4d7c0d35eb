// korvane: registers Git repositories over HTTP and deploys each to a Kubernetes cluster.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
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
#include "internal/base/errno_text.h"
#include "internal/config/config.h"
#include "internal/db/sqlite.h"
#include "internal/events/bus.h"
#include "internal/events/ring.h"
#include "internal/logging/log.h"
#include "internal/reconciler/reconciler.h"
#include "internal/worker/job_log.h"
#include "internal/worker/job_queue.h"
#include "internal/worker/worker.h"

namespace {

using namespace korvane;

// Logs the error and ends the process at once, without any cleanup.
[[noreturn]] void fatal(const model::Error& error) {
  logging::Line(error.message);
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

}  // namespace

int main() {
  config::Config cfg = config::Load();
  if (const std::string notice = config::sanitizeReconcileTick(cfg); !notice.empty()) {
    logging::Line(notice);
  }
  if (const std::string notice = config::capMaxWorkers(cfg); !notice.empty()) {
    logging::Line(notice);
  }
  std::set_terminate(logTermination);

  std::stop_source root;
  std::jthread signal_watcher = startThread("signal watcher", [&] { return watchSignals(root); });
  signal_watcher.detach();  // it may wait for ever once the stop came from elsewhere

  const std::unique_ptr<db::Database> opened = db::Open(cfg.db_path);  // touches no file yet
  db::Database& database = *opened;
  if (model::Status s = db::Migrate(database); !s) fatal(s.error());
  if (model::Status s = reconciler::RecoverInterrupted(database); !s) fatal(s.error());

  worker::JobQueue jobs(worker::kJobQueueCapacity);
  std::unique_ptr<events::Bus> bus = events::NewBus();
  events::SubscriptionPtr sink = bus->Subscribe(root.get_token());
  worker::JobLog job_log;
  // The sink's events, the handlers' bus events among them, go to the job log and the event
  // ring, one batch at a time, on one thread.
  events::EventRing event_ring;
  api::EventStreams event_streams(event_ring);
  std::jthread drainer = startThread("event sink drainer", [&] {
    return std::jthread([&sink, &job_log, &event_ring] {
      constexpr std::size_t kBatch = 64;
      std::vector<events::EventPtr> batch;
      batch.reserve(kBatch);
      while (sink->PopMany(batch, kBatch) > 0) {
        job_log.Record(batch);
        event_ring.Append(batch);
        batch.clear();
      }
    });
  });

  const worker::StepTimeouts timeouts{.clone = cfg.clone_timeout,
                                      .build = cfg.build_timeout,
                                      .push = cfg.push_timeout,
                                      .apply = cfg.apply_timeout};
  std::vector<std::jthread> workers;
  for (std::int64_t i = 0; i < cfg.max_workers; ++i) {
    try {
      workers.emplace_back([&, i, token = root.get_token()] {
        worker::Worker w = worker::NewWorker(i, database, *sink, jobs, cfg.kubeconfig,
                                             cfg.namespace_name, timeouts);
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
  std::jthread reconciler_task = startThread("reconciler", [&] {
    return std::jthread([&, token = root.get_token()] { reconciler.Run(token); });
  });

  std::unique_ptr<api::HTTPServer> server = api::NewHTTPServer(
      database, *bus,
      api::ServerLimits{.max_connections = static_cast<std::size_t>(cfg.max_connections)},
      &event_streams);
  const std::string addr = ":" + cfg.http_port;
  std::jthread http_task = startThread("HTTP server", [&] {
    return std::jthread([&] {
      logging::Logf("HTTP server listening on {}", addr);
      model::Status s = server->Start(addr);
      if (!s && s.error().message != api::kServerClosed) fatal(s.error());
    });
  });

  waitFor(root.get_token());

  logging::Line("shutting down...");
  (void)server->Shutdown();
  // The job queue closes only once nothing can put on it any more.
  reconciler_task.join();
  jobs.Close();
  workers.clear();  // joins every worker
  logging::Line("bye");
  http_task.join();
  drainer.join();
  database.Close();
  root.request_stop();
  return 0;
}
