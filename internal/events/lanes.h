#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/events/bus.h"

namespace korvane::events {

class LaneHub;

// One producer's lock-free way to the reader of a subscription: a ring of kCapacity events
// that the producer fills and the reader (LaneHub::Take) empties, each side publishing its
// position once per run of events, so a busy lane costs neither side a lock or a wake-up per
// event. Either side sleeps only when it must: the producer on a full ring (woken once half
// of it is free), the reader when nothing at all is queued (woken once kWakeRun events wait,
// or when the producer is about to wait for input itself: Wake).
class Lane {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kWakeRun = 1024;

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane();

  // Queues `events` in order (moved from). An event that finds no room waits for it at most
  // `max_wait`; one still without room then is dropped and the next gets its own wait, as
  // for Subscription::PushMany. Nothing is queued once the hub has closed. Returns how many
  // were queued. Producer side only.
  std::size_t Put(std::span<EventPtr> events, std::chrono::milliseconds max_wait);
  // Wakes the reader for what Put queued since the last wake-up: Put wakes it only once
  // kWakeRun events wait, so a producer about to wait for more input calls this first.
  void Wake();
  // No more events: waits until the reader has taken every one queued, so that what the
  // producer puts into the subscription next comes after them. While the reader takes none
  // for `max_wait`, the rest are given up (the reader drops them); returns at once when the
  // hub has closed.
  void Finish(std::chrono::milliseconds max_wait);

 private:
  friend class LaneHub;
  explicit Lane(std::shared_ptr<LaneHub> hub);

  // Producer: makes the queued events visible; wakes a sleeping reader when `wake` or once
  // kWakeRun events are unwoken.
  void publish(bool wake);
  // Producer: waits until `ready()` holds, `until` passes or the hub closes.
  template <typename Ready>
  bool waitFor(const Ready& ready, std::chrono::steady_clock::time_point until);
  // Reader: moves up to `max` queued events to `out`; wakes the producer where it waits.
  std::size_t take(std::vector<EventPtr>& out, std::size_t max);
  // Reader: true once the producer finished (or gave up) and nothing is left to take.
  [[nodiscard]] bool done() const;
  // Reader and closing hub: wakes a waiting producer.
  void wakeProducer();

  const std::shared_ptr<LaneHub> hub_;
  std::unique_ptr<EventPtr[]> slots_;
  alignas(64) std::atomic<std::size_t> tail_{0};  // written by the producer
  std::size_t put_ = 0;                           // producer: the next slot to fill
  std::size_t seen_head_ = 0;                     // producer: head_ as last read
  std::size_t woken_at_ = 0;                      // producer: put_ at the last wake-up
  alignas(64) std::atomic<std::size_t> head_{0};  // written by the reader
  // The free room a waiting producer needs; 0 when none waits.
  std::atomic<std::size_t> need_{0};
  std::atomic<bool> finished_{false};   // the producer puts no more
  std::atomic<bool> abandoned_{false};  // ... and gave up waiting: the reader drops the rest
  std::mutex mu_;                       // for the producer's sleep
  std::condition_variable cv_;
};

// The lanes of one subscription's reader. The reader drains the subscription and the lanes
// with Take, keeping each producer's order: a lane's events come after everything its
// producer put into the subscription before opening it (the reader takes a lane only after
// emptying the subscription once it has seen that lane), and Lane::Finish returns only once
// they are all taken. Producers find the hub of a subscription with For once Attach made it
// known. Thread-safe; Take from one thread only.
class LaneHub : public std::enable_shared_from_this<LaneHub> {
 public:
  LaneHub() = default;
  LaneHub(const LaneHub&) = delete;
  LaneHub& operator=(const LaneHub&) = delete;
  ~LaneHub();

  // Make the subscription with this waker (it runs after a push into its empty queue and at
  // its close), so that a reader sleeping in Take hears of what the subscription gets.
  [[nodiscard]] std::function<void()> Waker();
  // Makes this hub the one For(sink) finds, until Detach.
  void Attach(const Subscription& sink);
  void Detach();
  // The hub attached to `sink`, or null.
  [[nodiscard]] static std::shared_ptr<LaneHub> For(const Subscription& sink);
  // A new lane for one producer; null once the hub has closed.
  [[nodiscard]] std::shared_ptr<Lane> Open();

  // Waits until there is something to take, then moves up to `max` events to the end of
  // `out`, oldest first per producer. Once `sink` is closed and drained the hub closes (the
  // lanes take no more) and one last call sweeps what they held; then 0. Reader only.
  std::size_t Take(Subscription& sink, std::vector<EventPtr>& out, std::size_t max);
  [[nodiscard]] bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend class Lane;
  // Wakes a reader sleeping in Take.
  void wake();
  // Reader: sleeps until woken, unless `busy()` holds once the reader is marked asleep.
  template <typename Busy>
  void sleepUnless(const Busy& busy);
  // Reader: the lanes opened since the last look join `reading_`.
  void refreshLanes();
  // Reader: no lane takes more; wakes their waiting producers and returns every lane.
  std::vector<std::shared_ptr<Lane>> close();

  std::mutex mu_;
  std::vector<std::shared_ptr<Lane>> opened_;  // guarded by mu_: not yet seen by the reader
  std::atomic<bool> has_opened_{false};        // opened_ is not empty
  std::atomic<bool> closed_{false};
  std::vector<std::shared_ptr<Lane>> reading_;  // reader only
  const Subscription* attached_ = nullptr;      // guarded by the registry's lock
  // The reader's sleep.
  std::atomic<bool> sleeping_{false};
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  bool woken_ = false;  // guarded by sleep_mu_
};

}  // namespace korvane::events
