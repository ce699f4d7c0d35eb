#include "internal/reconciler/lease_keeper.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/logging/log.h"

namespace korvane::reconciler {

std::chrono::milliseconds LeaseKeeper::BeatOf(std::chrono::milliseconds lease) {
  return std::max(lease / 3, std::chrono::milliseconds(1));
}

void LeaseKeeper::Run(std::stop_token stop) {
  // A renewal waits for the database (and for a pass that does); the leases' ends do not:
  // this thread cancels each job whose lease runs out unrenewed at that moment. Stopped and
  // joined when Run returns.
  std::jthread expiry([this](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any wake;
    while (!done.stop_requested()) {
      const std::optional<std::chrono::steady_clock::time_point> end =
          reconciler_.CancelExpiredClaims();
      auto until = std::chrono::steady_clock::now() + beat_;
      if (end && *end < until) until = *end;
      std::unique_lock lock(mu);
      wake.wait_until(lock, done, until, [] { return false; });
    }
  });
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now() + beat_;
  for (;;) {
    {
      std::unique_lock lock(mu);
      wake.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (model::Status s = reconciler_.RenewClaims(); !s) {
      logging::Logf("Lease renewal failed: {}", s.error().message);
    }
    // The next beat counts from now: a slow renewal does not make the beats pile up.
    next = std::chrono::steady_clock::now() + beat_;
  }
}

}  // namespace korvane::reconciler
