#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/auth/auth.h"
#include "internal/db/store.h"
#include "internal/events/bus.h"
#include "internal/model/error.h"

namespace korvane::worker {
class JobLog;
}  // namespace korvane::worker

namespace korvane::api {

class EventStreams;

// The text of the result Start returns after Shutdown: a normal end, not a failure.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// What one client may hold of the server.
struct ServerLimits {
  // Open connections at most. At the cap a new connection closes the one idle the longest
  // (waiting for a request, or part way through sending one; never one with a complete
  // request in flight or a stream); when none is idle it gets 503 "server busy" at once and
  // is closed without its request being read. 0: config::defaultMaxConnections().
  std::size_t max_connections = 0;
  // Open connections at most from one client address; one beyond gets the same 503. 0: none.
  std::size_t max_connections_per_address = 0;
  // From the first byte of a request until its header and body are in. Event streams,
  // which the server writes to for as long as the client stays, have no limit.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // Waiting for the first byte of a request, on a new or a kept-alive connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
};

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
  // Listens on `addr` (":<port>" for all interfaces, or "<host>:<port>") and serves until
  // Shutdown. Logs "HTTP server starting on <addr>". Returns the listen error, or
  // kServerClosed after Shutdown. Called once, on its own thread.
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
