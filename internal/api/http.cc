#include "internal/api/http.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/api/listen.h"
#include "internal/api/server.h"
#include "internal/config/config.h"
#include "internal/logging/log.h"

namespace korvane::api {
namespace {

// Store calls wait on the disk; the store commits the writes of all waiting callers
// together, so as many callers as clients write at once can share one disk sync.
constexpr std::size_t kBlockingThreads = 64;
// Reads wait on nothing but the CPU and the page cache: a thread per CPU keeps them busy
// without dozens of threads waking for each one.
std::size_t readThreads(unsigned cpus) { return std::max(2u, cpus); }

// The number of CPUs this process may run on, for sizing the I/O threads.
unsigned cpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One single-threaded I/O context per thread: a connection stays on the context it was
// accepted for, so its handlers need no strand and the contexts share no locks.
std::vector<std::unique_ptr<net::io_context>> makeContexts(unsigned n) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (unsigned i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    // Creates the context's reactor (its descriptors) now rather than with its first
    // connection, so the process's open files do not grow with the first connections.
    net::steady_timer warm_up(*contexts.back());
  }
  return contexts;
}

}  // namespace

Server::Server(const Services& services, events::Bus& bus, unsigned threads,
               const ServerLimits& limits, std::shared_ptr<const auth::Access> access,
               const EventStreams* event_streams, Gates gates)
    : limits(limits),
      max_connections(limits.max_connections > 0
                          ? limits.max_connections
                          : static_cast<std::size_t>(config::defaultMaxConnections())),
      contexts(makeContexts(threads)),
      idle_lists(threads),
      acceptor(*contexts[0]),
      retry_timer(*contexts[0]),
      sweep_timer(*contexts[0]),
      blocking(kBlockingThreads),
      reads(readThreads(threads), [&services] { return services.repos.ShareReads(); }),
      services(&services),
      sse(NewSSEHandler(bus)),
      access(std::move(access)),
      event_streams(event_streams),
      gates(gates),
      probe(ProbeRow()) {
  for (auto& ctx : contexts) guards.emplace_back(ctx->get_executor());
  if (probe != nullptr) {
    const Reply reply = probe->handler(services, Call{});
    AppendReply(probe_bytes, reply, 11, true, false);
    AppendReply(probe_head_bytes, reply, 11, true, true);
  }
}

struct HTTPServer::Impl {
  Impl(db::Database& db, events::Bus& bus, ServerLimits limits, const worker::JobLog* job_log,
       const EventStreams* streams)
      : services(db, bus, job_log),
        bus(&bus),
        limits(limits),
        access(std::make_shared<auth::Access>()),
        event_streams(streams) {}

  Services services;
  events::Bus* bus;
  ServerLimits limits;
  std::shared_ptr<const auth::Access> access;
  const EventStreams* event_streams;
  std::atomic<std::uint16_t> port{0};
  std::function<void()> on_listening;  // set before Start

  std::mutex mu;
  std::shared_ptr<Server> server;  // guarded by mu; set by Start
  bool shut_down = false;          // guarded by mu; a Start after Shutdown does not serve
};

HTTPServer::HTTPServer(db::Database& db, events::Bus& bus, ServerLimits limits,
                       const worker::JobLog* job_log, const EventStreams* event_streams)
    : impl_(std::make_unique<Impl>(db, bus, limits, job_log, event_streams)) {}

HTTPServer::~HTTPServer() = default;

std::unique_ptr<HTTPServer> NewHTTPServer(db::Database& db, events::Bus& bus, ServerLimits limits,
                                          const worker::JobLog* job_log,
                                          const EventStreams* event_streams) {
  return std::make_unique<HTTPServer>(db, bus, limits, job_log, event_streams);
}

std::uint16_t HTTPServer::Port() const { return impl_->port.load(); }

void HTTPServer::SetAccess(auth::Access access) {
  impl_->services.tokens = access.TokensRequired();
  impl_->access = std::make_shared<const auth::Access>(std::move(access));
}

void HTTPServer::Configure(config::DeployActions actions, urlpolicy::Policy url_policy) {
  impl_->services.actions = std::move(actions);
  impl_->services.url_policy = std::move(url_policy);
}

void HTTPServer::ConfigureEnv(appenv::SecretKeys* keys, events::Subscription* stream_events) {
  impl_->services.secret_keys = keys;
  impl_->services.stream_events = stream_events;
}

void HTTPServer::ConfigureApps(config::AppLimits limits) {
  impl_->services.app_limits = std::move(limits);
}

void HTTPServer::ServeNoAPI() { impl_->services.serves_api = false; }

void HTTPServer::SetQueueLimit(std::int64_t limit) { impl_->services.queue_limit = limit; }

void HTTPServer::SetStepBoard(const worker::StepBoard* steps) { impl_->services.steps = steps; }

void HTTPServer::ConfigurePreviews(std::int64_t limit, std::chrono::seconds ttl, bool forks,
                                   std::string domain) {
  impl_->services.preview_limit = limit;
  impl_->services.preview_ttl = ttl;
  impl_->services.preview_forks = forks;
  impl_->services.previews_domain = std::move(domain);
}

void HTTPServer::OnListening(std::function<void()> listening) {
  impl_->on_listening = std::move(listening);
}

model::Status HTTPServer::Start(const std::string& addr) {
  const unsigned threads = cpusAvailable();
  auto server = std::make_shared<Server>(impl_->services, *impl_->bus, threads, impl_->limits,
                                         impl_->access, impl_->event_streams,
                                         Gates{.deploy_actions = impl_->services.actions.on});
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shut_down)
      return model::Fail(model::ErrorKind::kCancelled, std::string(kServerClosed));
    impl_->server = server;
  }
  auto finish = [&server] {
    std::lock_guard lock(server->mu);
    server->done = true;
    server->finished.notify_all();
  };
  logging::Logf("HTTP server starting on {}", addr);
  model::Result<std::vector<tcp::endpoint>> endpoints = resolveListen(addr);
  model::Status listening = endpoints ? openAcceptor(server->acceptor, addr, *endpoints)
                                      : model::Status(std::unexpected(endpoints.error()));
  if (!listening) {
    finish();
    return listening;
  }
  error_code ec;
  impl_->port = server->acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lock(server->mu);
    if (server->stopping) server->acceptor.close(ec);  // shut down while we were binding
  }
  if (impl_->on_listening) impl_->on_listening();
  // The I/O threads start before anything is queued on their contexts, so a thread that the
  // system refuses ends the start cleanly, as an error, instead of escaping as an exception.
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      pool.emplace_back([&server, i] { server->contexts[i]->run(); });
    } catch (const std::system_error& e) {
      for (auto& ctx : server->contexts) ctx->stop();
      for (std::thread& t : pool) t.join();
      server->blocking.Join();
      server->reads.Join();
      finish();
      return model::Fail(fmt::format(
          "failed to start the HTTP server thread: {}",
          lowerMessage(error_code(e.code().value(), boost::system::system_category()))));
    }
  }
  net::co_spawn(server->acceptor.get_executor(), server->acceptLoop(), logFailure);
  net::co_spawn(server->acceptor.get_executor(), server->sweepLoop(), logFailure);
  server->contexts[0]->run();  // each returns once the acceptor and every connection have ended
  for (std::thread& t : pool) t.join();
  server->blocking.Join();
  server->reads.Join();
  finish();
  return model::Fail(model::ErrorKind::kCancelled, std::string(kServerClosed));
}

model::Status HTTPServer::Shutdown() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shut_down = true;
    server = impl_->server;
  }
  if (!server) return {};
  server->beginShutdown();
  std::unique_lock lock(server->mu);
  server->finished.wait(lock, [&] { return server->done; });
  return {};
}

}  // namespace korvane::api
