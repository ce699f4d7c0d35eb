#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/events/ring.h"
#include "internal/model/error.h"

namespace korvane::api {

// What one stream request asked for, checked before any reply header is sent.
struct EventStreamPlan {
  events::RingFilter filter{};
  // For the repository stream: without a resume id it starts with the current job's events.
  std::optional<std::int64_t> current_job_of{};
  // The id of the last frame the client saw, when it gave a usable one.
  std::optional<std::uint64_t> last_id{};
};

// The plan for a request on a row of `stream` (Stream::kEvents or Stream::kRepoLog) with the
// route's `repo_id` and raw `query`, and the value of the request's Last-Event-ID header
// (null when absent). The
// header, when not empty, else ?last_event_id=, gives the resume id; one that is not a
// decimal number counts as absent. Error:
// "Invalid repo ID" for a ?repo_id= that is not a number.
[[nodiscard]] model::Result<EventStreamPlan> PlanEventStream(Stream stream, std::int64_t repo_id,
                                                             std::string_view query,
                                                             const std::string_view* last_event_id);

struct EventStreamOptions {
  // An idle stream sends a ": keep-alive" comment this often.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
};

// Serves the rows of Stream::kEvents and Stream::kRepoLog from the ring: "retry: 2000" once,
// then the frames the plan selects (an "event: reset" frame first when the client's id is
// older than the ring), then live ones, until the client goes away, a write fails, its
// backlog falls out of the ring (the stream ends; the client resumes with Last-Event-ID) or
// the server stops. Like the bus stream: no thread or coroutine per stream, nothing held while
// idle but a pending wait and a timer; an append wakes each I/O context with idle streams
// once, not each stream. Thread-safe.
class EventStreams {
 public:
  explicit EventStreams(events::EventRing& ring, EventStreamOptions options = {});
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Starts one stream on `socket` and returns at once; the same contract as
  // SSEHandler::ServeHTTP (the socket's executor runs one handler at a time, the caller is
  // on it; `on_end` closes the connection once nothing on the socket is pending).
  void Serve(boost::asio::ip::tcp::socket& socket, unsigned version, const EventStreamPlan& plan,
             std::stop_token server_stop, std::function<void()> on_end) const;

  [[nodiscard]] events::EventRing& Ring() const { return *ring_; }

 private:
  struct Groups;
  events::EventRing* ring_;
  EventStreamOptions options_;
  std::unique_ptr<Groups> groups_;
};

}  // namespace korvane::api
