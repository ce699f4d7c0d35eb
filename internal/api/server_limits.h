#pragma once

#include <chrono>
#include <cstddef>

namespace korvane::api {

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

}  // namespace korvane::api
