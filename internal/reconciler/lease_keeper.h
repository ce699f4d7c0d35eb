#pragma once

#include <chrono>
#include <stop_token>

#include "internal/reconciler/reconciler.h"

namespace korvane::reconciler {

// Keeps this instance's claims alive: renews them every third of the lease, so that two
// beats may fail before another instance can take a running job over. A failed renewal is
// logged and tried again on the next beat. A job whose lease runs out unrenewed is cancelled
// when it does, even while a renewal is still waiting for the database.
class LeaseKeeper {
 public:
  LeaseKeeper(Reconciler& reconciler, std::chrono::milliseconds lease)
      : reconciler_(reconciler), beat_(BeatOf(lease)) {}

  // Renews on every beat until `stop` is requested.
  void Run(std::stop_token stop);

  // A third of `lease`, at least a millisecond.
  [[nodiscard]] static std::chrono::milliseconds BeatOf(std::chrono::milliseconds lease);

 private:
  Reconciler& reconciler_;
  const std::chrono::milliseconds beat_;
};

}  // namespace korvane::reconciler
