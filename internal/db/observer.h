#pragma once

// What the stores report while they run: a failed statement, a committed group of writes. This
// module counts nothing itself; whoever keeps the counts (the metrics registry) sets an
// observer once at start. None by default: the reports then go nowhere and read no clock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvane::db {

enum class StoreOperation : std::uint8_t { kRead, kWrite };

class StoreObserver {
 public:
  virtual ~StoreObserver() = default;
  // A statement failed (a missing row is no failure).
  virtual void OnStoreError(StoreOperation op) noexcept = 0;
  // A group of `size` writes committed, `took` after the group began.
  virtual void OnGroupCommitted(std::size_t size,
                                std::chrono::steady_clock::duration took) noexcept = 0;
};

namespace detail {
inline std::atomic<StoreObserver*> store_observer{nullptr};
}  // namespace detail

// Sets the observer (nullptr: none); it must outlive every report.
inline void SetStoreObserver(StoreObserver* observer) noexcept {
  detail::store_observer.store(observer, std::memory_order_release);
}

inline void ReportStoreError(StoreOperation op) noexcept {
  if (StoreObserver* o = detail::store_observer.load(std::memory_order_acquire)) {
    o->OnStoreError(op);
  }
}

// When a group begins: the time it began, or none when no observer would hear of it.
using GroupStamp = std::chrono::steady_clock::time_point;
[[nodiscard]] inline GroupStamp GroupBegins() noexcept {
  if (detail::store_observer.load(std::memory_order_acquire) == nullptr) return {};
  return std::chrono::steady_clock::now();
}

inline void ReportGroupCommitted(std::size_t size, GroupStamp began) noexcept {
  if (StoreObserver* o = detail::store_observer.load(std::memory_order_acquire)) {
    if (began != GroupStamp{}) o->OnGroupCommitted(size, std::chrono::steady_clock::now() - began);
  }
}

}  // namespace korvane::db
