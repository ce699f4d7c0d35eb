#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/server_limits.h"
#include "internal/auth/auth.h"
#include "internal/config/app_limits.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/model/error.h"
#include "internal/urlpolicy/policy.h"

namespace korvane::appenv {
class SecretKeys;
}  // namespace korvane::appenv

namespace korvane::worker {
class JobLog;
class StepBoard;
}  // namespace korvane::worker

namespace korvane::api {

class EventStreams;

// The text of the result Start returns after Shutdown, of kind kCancelled: a normal end, not
// a failure.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// The HTTP/1.1 server: routing, repository endpoints, /events and /health.
class HTTPServer {
 public:
  // `job_log`, when set, gives the lines of running deployments. `event_streams`, when
  // given, serves "/api/events" and "/api/repos/{id}/logs/stream" (else they answer 501);
  // both must outlive the server.
  HTTPServer(db::Database& db, events::Bus& bus, ServerLimits limits = {},
             const worker::JobLog* job_log = nullptr, const EventStreams* event_streams = nullptr);
  ~HTTPServer();

  // Who may call which route (tokens, listed origins); before Start. Default: no tokens.
  void SetAccess(auth::Access access);
  // The settings the handlers follow (Services::actions, Services::url_policy), which also decides
  // whether the lifecycle routes are served; before Start. Default: off, any URL.
  void Configure(config::DeployActions actions, urlpolicy::Policy url_policy);
  // The keys of secret variables and the feed "env_updated" goes to (Services::secret_keys,
  // Services::stream_events); both outlive the server; before Start. Default: none.
  void ConfigureEnv(appenv::SecretKeys* keys, events::Subscription* stream_events);
  // What an app's settings may ask for (the defaults until called). Call before Start.
  void ConfigureApps(config::AppLimits limits);
  // A builder instance: every path but /health and /metrics answers 404 "this instance
  // serves no API". Before Start.
  void ServeNoAPI();
  // QUEUE_LIMIT (0: none): see Services::queue_limit. Before Start.
  void SetQueueLimit(std::int64_t limit);
  // Where this process's running jobs show their step (Services::steps); outlives the server.
  // Before Start. Default: none.
  void SetStepBoard(const worker::StepBoard* steps);
  // Preview environments: PREVIEW_LIMIT, PREVIEW_TTL, PREVIEW_FORKS and INGRESS_DOMAIN (see
  // Services). Before Start.
  void ConfigurePreviews(std::int64_t limit, std::chrono::seconds ttl, bool forks,
                         std::string domain);
  // Listens on `addr` (":<port>" for all interfaces, or "<host>:<port>") and serves until
  // Shutdown. Logs "HTTP server starting on <addr>". Returns the listen error, or
  // kServerClosed (kind kCancelled, which no other error of Start has) after Shutdown.
  // Called once, on its own thread.
  [[nodiscard]] model::Status Start(const std::string& addr);
  // Stops accepting, ends open event streams, lets requests in progress finish, waits for
  // every connection to close. Before Start has created the server: does nothing. Safe from
  // any thread.
  model::Status Shutdown();
  // Runs `listening` on Start's thread once the listener is open, before the first
  // connection is served; not at all when listening fails. Call before Start.
  void OnListening(std::function<void()> listening);
  // The bound port once listening, 0 before. For tests that listen on port 0.
  [[nodiscard]] std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::unique_ptr<HTTPServer> NewHTTPServer(
    db::Database& db, events::Bus& bus, ServerLimits limits = {},
    const worker::JobLog* job_log = nullptr, const EventStreams* event_streams = nullptr);

}  // namespace korvane::api
