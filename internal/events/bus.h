#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "internal/events/event.h"

namespace korvane::events {

inline constexpr std::size_t kSubscriptionCapacity = 100;

// One subscriber's bounded FIFO of events (capacity 100). Written by the bus (never
// waiting) and, for the worker event sink, by pipeline threads (waiting for room); read by
// one reader, from a thread (Pop) or from a coroutine (TryPop plus the waker). Thread-safe.
class Subscription {
 public:
  // `waker`, when set, runs after a push into an empty queue and once at Close, outside the
  // queue's lock; a coroutine reader uses it to resume, then drains with TryPop.
  explicit Subscription(std::size_t capacity = kSubscriptionCapacity,
                        std::function<void()> waker = {});
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Never waits; false when the queue is full or closed.
  bool TryPush(EventPtr event);
  // Waits for room; false (and the event not queued) once the queue is closed, `stop` is
  // requested, or `max_wait` has passed.
  bool Push(EventPtr event, std::stop_token stop,
            std::chrono::milliseconds max_wait = std::chrono::milliseconds::max());
  // Waits for an event; empty on stop, or once closed and drained.
  std::optional<EventPtr> Pop(std::stop_token stop = {});
  // Never waits; empty when nothing is queued.
  std::optional<EventPtr> TryPop();
  // Later pushes fail; the reader drains what is queued and then sees the end.
  void Close();
  [[nodiscard]] bool Closed() const;
  [[nodiscard]] std::size_t Size() const;

 private:
  friend class Bus;
  enum class Offer { kQueued, kFull, kClosed };
  // Push without waiting; sets `wake` when the reader should be woken.
  Offer tryPush(EventPtr& event, bool& wake);
  void wake() const;

  const std::size_t capacity_;
  const std::function<void()> waker_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<EventPtr> items_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
  // Removes this subscription from its bus when its stop token fires; set by Bus::Subscribe.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// In-process publish/subscribe. Every publication is offered, without waiting, to every
// subscription registered before it. Thread-safe; subscriptions may outlive the bus.
class Bus {
 public:
  Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Registers a subscription that lives until `stop` is requested; then it is removed and
  // closed in one step under the bus lock. An already-requested stop removes it at once.
  [[nodiscard]] SubscriptionPtr Subscribe(std::stop_token stop, std::function<void()> waker = {});
  // Offers `event` to every subscription; a full one loses it, with the log line
  // "Event channel full, dropping event: <id>".
  void Publish(EventPtr event);
  [[nodiscard]] std::size_t SubscriberCount() const;

 private:
  struct State {
    std::mutex mu;
    // Keyed by address, so that removal finds its entry at once.
    std::unordered_map<Subscription*, SubscriptionPtr> subscribers;  // guarded by mu
  };
  static void unsubscribe(State& state, Subscription* sub);

  std::shared_ptr<State> state_;
};

[[nodiscard]] std::unique_ptr<Bus> NewBus();

}  // namespace korvane::events
