#pragma once

// Fencing a job's writes on a database several instances share. A claim carries a generation
// that every claim of the record raises; a job runs under a fence naming the record, the
// claiming instance and the generation it began with. While a thread has a fence installed,
// every write it makes through the shared database's write path holds only while the record
// is still claimed with that generation by that instance (checked in the write's own
// transaction, under a lock on the record, so a takeover and the write cannot cross). A
// refused write fails with kCancelled and calls the fence's on_lost once, which stops the job.
// Any store write a job makes is fenced this way, whatever store it goes to; SQLite, where no
// claims exist, never sees a fence.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvane::db {

struct Fence {
  std::int64_t repo_id = 0;
  std::string instance{};
  std::int64_t generation = 0;
  // Called (once, from whichever thread saw it) when a write or a check found the claim
  // gone; the job's cancellation.
  std::function<void()> on_lost{};
  mutable std::atomic<bool> lost = false;

  // Marks the fence lost and calls on_lost the first time.
  void Lose() const;
};

// The message of a write or check refused because the fence's claim is gone.
[[nodiscard]] std::string FenceLostMessage(const Fence& fence);

// Installs `fence` for the current thread for the scope's life (the previous one comes back
// after it). A null fence installs none.
class FenceScope {
 public:
  explicit FenceScope(std::shared_ptr<const Fence> fence);
  ~FenceScope();
  FenceScope(const FenceScope&) = delete;
  FenceScope& operator=(const FenceScope&) = delete;

 private:
  std::shared_ptr<const Fence> previous_;
};

// The current thread's fence; null when none is installed.
[[nodiscard]] const std::shared_ptr<const Fence>& CurrentFence();

}  // namespace korvane::db
