/*
 * Turns events in the service into updates of the global metrics registry. Timed hooks take a
 * Stamp read earlier with Now or OnDeployStart and record the seconds since then. The switch below
 * picks between working hooks and empty ones with matching signatures, so calling code compiles
 * either way without conditions of its own.
 */
#pragma once

// The one-line calls the service's modules make to update the global registry. Built with
// KORVANE_METRICS=0 they are empty and read no clock, so the hot paths carry nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/metrics/metrics.h"

#ifndef KORVANE_METRICS
// Metrics are on unless the build defines the macro itself.
#define KORVANE_METRICS 1
#endif

namespace korvane::metrics {

#if KORVANE_METRICS

using Stamp = std::chrono::steady_clock::time_point;
// The steady clock never goes back, so setting the system's time cannot make a duration negative.
[[nodiscard]] inline Stamp Now() noexcept { return std::chrono::steady_clock::now(); }
[[nodiscard]] inline double SecondsSince(Stamp start) noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void OnRequest(std::size_t route, std::string_view method, unsigned status,
                      Stamp start) noexcept {
  Global().Request(route, MethodSlot(method), status, SecondsSince(start));
}
// Each call needs exactly one OnDeployEnd with the returned stamp; without it the in-progress
// gauge stays one too high.
[[nodiscard]] inline Stamp OnDeployStart() noexcept {
  Global().deployments_in_progress.Add(1);
  return Now();
}
inline void OnDeployEnd(Outcome outcome, Stamp start) noexcept {
  Registry& r = Global();
  r.deployment_seconds.Observe(SecondsSince(start));
  r.Deployments(outcome).Inc();
  r.deployments_in_progress.Add(-1);
}
// Touches the counter alone: without a start there is no duration to record and no gauge to lower.
inline void OnDeploySkipped() noexcept { Global().Deployments(Outcome::kSkipped).Inc(); }
// One step of a job took `seconds` (counted only for the steps kSteps names).
inline void OnStep(std::string_view step, Stamp start) noexcept {
  // StepSlot returns kSteps.size() for a name it does not know, so the test also keeps the index
  // in range.
  if (const std::size_t slot = StepSlot(step); slot < kSteps.size()) {
    Global().StepSeconds(slot).Observe(SecondsSince(start));
  }
}
// A record reached "deployed" `seconds` after it was asked for.
inline void OnDeployed(double seconds) noexcept {
  // A negative time is recorded as 0: -0.2 would otherwise lower the histogram's sum.
  Global().time_to_deployed_seconds.Observe(seconds < 0 ? 0 : seconds);
}
// This hook and the next two take a change, not a total: 1 when something is added, -1 when it
// goes.
inline void OnQueueLength(std::int64_t delta) noexcept { Global().job_queue_length.Add(delta); }
inline void OnQueueCapacity(std::int64_t delta) noexcept { Global().job_queue_capacity.Add(delta); }
inline void OnWorkers(std::int64_t delta) noexcept { Global().workers.Add(delta); }
inline void OnPublished() noexcept { Global().events_published.Inc(); }
inline void OnDropped() noexcept { Global().events_dropped.Inc(); }
// Both histograms get one observation per group, so the two counts rise together.
inline void OnGroupCommitted(std::size_t size, Stamp start) noexcept {
  Registry& r = Global();
  r.db_commit_seconds.Observe(SecondsSince(start));
  r.db_group_size.Observe(static_cast<double>(size));
}
inline void OnStoreError(StoreOperation op) noexcept { Global().StoreErrors(op).Inc(); }
inline void OnNotification(NotifyOutcome o, std::uint64_t n = 1) noexcept {
  Global().Notifications(o).Inc(n);
}
// Takes the total now pending and overwrites the gauge, unlike the hooks that add a change.
inline void OnNotificationsPending(std::int64_t n) noexcept {
  Global().notifications_pending.Set(n);
}

// Counts one open event stream for its lifetime.
class StreamClient {
 public:
  StreamClient() noexcept { Global().event_stream_clients.Add(1); }
  ~StreamClient() { Global().event_stream_clients.Add(-1); }
  // A copy would lower the gauge a second time without having raised it.
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
};

#else

// An empty type in place of the time point, so code that keeps a Stamp and hands it back still
// compiles.
struct Stamp {};
[[nodiscard]] inline Stamp Now() noexcept { return {}; }
inline void OnRequest(std::size_t, std::string_view, unsigned, Stamp) noexcept {}
[[nodiscard]] inline Stamp OnDeployStart() noexcept { return {}; }
inline void OnDeployEnd(Outcome, Stamp) noexcept {}
inline void OnDeploySkipped() noexcept {}
inline void OnStep(std::string_view, Stamp) noexcept {}
inline void OnDeployed(double) noexcept {}
inline void OnQueueLength(std::int64_t) noexcept {}
inline void OnQueueCapacity(std::int64_t) noexcept {}
inline void OnWorkers(std::int64_t) noexcept {}
inline void OnPublished() noexcept {}
inline void OnDropped() noexcept {}
inline void OnGroupCommitted(std::size_t, Stamp) noexcept {}
inline void OnStoreError(StoreOperation) noexcept {}
inline void OnNotification(NotifyOutcome, std::uint64_t = 1) noexcept {}
inline void OnNotificationsPending(std::int64_t) noexcept {}
// Keeps the name, so an object of this type can be declared in both builds.
class StreamClient {};

#endif

}  // namespace korvane::metrics
