#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "internal/model/repo.h"

namespace korvane::api {

// Keeps the memory of large list replies within a budget. A list whose records pass `large`
// bytes is read only with the loading turn, which one request holds at a time and which is
// free only while the records held by the large replies in flight are below `budget`; the
// reply then holds its records' bytes against the budget until it has encoded them (sent)
// or is dropped. The rest wait, in the order they asked, without a thread: the gate hands
// the turn to the first of them and runs its callback. So at most one large list is being
// read at any moment, and a new one starts only once those in flight are below the budget:
// the memory of the large lists is below the budget plus the largest list. Whoever is given
// the turn, and the last reply to give its records back, first has the allocator return its
// free pages to the system (malloc_trim): glibc keeps freed memory in per-thread arenas,
// where a list read on another thread would not reuse it, so the pages of hundreds of MiB
// of sent records would otherwise stay with the process. Thread-safe.
class ListGate {
 public:
  static constexpr std::size_t kLargeBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBudgetBytes = std::size_t{64} << 20;

  explicit ListGate(std::size_t large = kLargeBytes, std::size_t budget = kBudgetBytes)
      : large_(large), budget_(budget) {}
  ListGate(const ListGate&) = delete;
  ListGate& operator=(const ListGate&) = delete;

  [[nodiscard]] std::size_t Large() const { return large_; }
  // Takes the turn if it is free and nobody waits for it; false otherwise.
  bool TryTake();
  // Gives the turn to `granted`'s caller once it is free and those who asked before had it,
  // then runs `granted` (on the thread that freed the turn, or at once on this one).
  void WhenFree(std::function<void()> granted);
  // The holder of the turn gives it back; the reply it made holds `bytes` from now on.
  void Loaded(std::size_t bytes);
  // A reply no longer holds `bytes` of what Loaded counted.
  void Release(std::size_t bytes);
  // The bytes held by the large replies in flight.
  [[nodiscard]] std::size_t Held() const;
  // Returns the allocator's free pages to the system; for a holder of the turn, before it
  // reads its list.
  static void GiveBack();

 private:
  // With mu_ held: the turn is free.
  [[nodiscard]] bool freeLocked() const { return !loading_ && held_ < budget_; }
  // With `lock` held: the first waiter's callback, the turn taken for it, when it is free.
  std::function<void()> grantLocked();

  const std::size_t large_;
  const std::size_t budget_;
  mutable std::mutex mu_;
  bool loading_ = false;                       // guarded by mu_: the turn is taken
  std::size_t held_ = 0;                       // guarded by mu_
  std::deque<std::function<void()>> waiting_;  // guarded by mu_: oldest first
};

// The gate of the list replies of this process.
[[nodiscard]] ListGate& LargeLists();

// What a record costs in memory, roughly: its texts plus a fixed part.
[[nodiscard]] std::size_t RecordBytes(const model::Repo& repo);

}  // namespace korvane::api
