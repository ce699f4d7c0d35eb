#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "internal/events/event.h"

namespace korvane::events {

inline constexpr std::size_t kSubscriptionCapacity = 100;

struct BusState;
class Subscription;

// Removes a subscription from its bus (if the bus still exists) and closes it; run by the
// subscription's stop token.
struct Unsubscriber {
  std::weak_ptr<BusState> state;
  Subscription* sub;
  void operator()() const;
};

// One subscriber's bounded FIFO of events (capacity 100). Written by the bus (never
// waiting) and, for the worker event sink, by pipeline threads (waiting for room); read by
// one reader, from a thread (Pop) or from a coroutine (TryPop plus the waker). Thread-safe.
// A side that waits is woken only when the other side has made enough of a change for it
// (a writer waits for room for several events at once), so a busy queue costs no wake-ups.
// An idle queue holds no memory for events: its ring of slots is allocated by the first push,
// starts small and doubles up to the capacity as the backlog needs.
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
  // Queues `events` in order under one lock, waiting for room as Push does: each event waits
  // at most `max_wait` for room (a writer short of room may wait until up to half the
  // capacity is free, never longer than that). Returns how many were queued (moved from,
  // from the front); it stops at the first event that could not be queued (closed, stop,
  // or its wait ran out).
  std::size_t PushMany(std::span<EventPtr> events, std::stop_token stop,
                       std::chrono::milliseconds max_wait = std::chrono::milliseconds::max());
  // Waits for an event; empty on stop, or once closed and drained.
  std::optional<EventPtr> Pop(std::stop_token stop = {});
  // Waits for an event, then moves up to `max` queued events (oldest first) to the end of
  // `out`. Returns how many; 0 on stop, or once closed and drained.
  std::size_t PopMany(std::vector<EventPtr>& out, std::size_t max, std::stop_token stop = {});
  // Never waits; empty when nothing is queued.
  std::optional<EventPtr> TryPop();
  // Later pushes fail; the reader drains what is queued and then sees the end.
  void Close();
  [[nodiscard]] bool Closed() const;
  [[nodiscard]] std::size_t Size() const;
  [[nodiscard]] std::size_t Capacity() const { return capacity_; }

 private:
  friend class Bus;
  enum class Offer { kQueued, kFull, kClosed };
  // What a push or pop found to do once the lock is released.
  struct Wakes {
    bool reader = false;  // notify a thread waiting in Pop/PopMany
    bool waker = false;   // run waker_ (the queue was empty)
    bool writer = false;  // notify threads waiting for room
  };
  // Push without waiting; sets what to wake.
  Offer tryPush(EventPtr& event, Wakes& wakes);
  // With mu_ held: appends `event` (there is room), noting what to wake.
  void pushLocked(EventPtr&& event, Wakes& wakes);
  // With mu_ held: takes the oldest event (there is one).
  EventPtr popLocked();
  // With mu_ held: notes whether a writer waiting for room should be woken now.
  void noteRoomLocked(Wakes& wakes);
  // Outside the lock: delivers what `wakes` says.
  void deliver(const Wakes& wakes);
  // mu_, taken after a short spin: the lock is held only for a few moves, so a waiting side
  // nearly always gets it without a sleep and a wake-up.
  [[nodiscard]] std::unique_lock<std::mutex> lockQueue() const;
  // Waits on `cv` until `ready()` holds (true), or `stop` is requested or `max_wait` has
  // passed (then ready() as it stands). The caller registered a StopWake for `cv` first.
  template <typename Ready>
  static bool waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     const std::stop_token& stop, std::chrono::milliseconds max_wait,
                     const Ready& ready);
  // Waits until an event is queued, the queue is closed or `stop` is requested; true when
  // an event can be taken.
  bool waitReadable(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
  // Waits without the lock, for a few microseconds at most, until `ready` holds (then true);
  // the other side is then usually about to act, and a sleep and wake-up cost far more.
  template <typename Ready>
  static bool spinFor(const Ready& ready, const std::stop_token& stop);
  // After closing: wakes every waiting side and runs the waker.
  void notifyClosed();
  void wake() const;

  // Wakes a thread waiting on `cv` when its stop token fires. It takes mu_ before notifying,
  // so that a waiter between its look at the token and its sleep cannot miss it; it must
  // therefore be registered before, and destroyed after, the waiter holds mu_.
  struct StopWake {
    Subscription* sub;
    std::condition_variable* cv;
    void operator()() const;
  };
  using OnStop = std::optional<std::stop_callback<StopWake>>;
  // Sets `on_stop` to a StopWake for `cv` when `stop` can fire.
  void wakeOnStop(OnStop& on_stop, const std::stop_token& stop, std::condition_variable& cv);

  const std::size_t capacity_;
  const std::function<void()> waker_;
  mutable std::mutex mu_;
  std::condition_variable readable_;  // signalled when a waiting reader finds an event
  std::condition_variable writable_;  // signalled when a waiting writer finds its room
  // The queued events: count_ of them from ring_[head_] on, wrapping at ring_size_. No ring
  // until the first push; it grows by doubling up to capacity_.
  std::unique_ptr<EventPtr[]> ring_;  // guarded by mu_
  std::uint32_t ring_size_ = 0;       // guarded by mu_
  std::uint32_t head_ = 0;            // guarded by mu_
  std::uint32_t count_ = 0;           // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  // A reader is (or may be) waiting in Pop/PopMany; cleared by the push that wakes it.
  bool reader_waiting_ = false;  // guarded by mu_
  // The reader looks again for a short while before its next sleep (see waitReadable).
  bool spin_reader_ = true;  // guarded by mu_
  // count_ as of the last change, read without the lock by a side that looks again for a
  // short while before it sleeps.
  std::atomic<std::size_t> size_{0};
  // The least room a waiting writer needs; kNoWriter when none is waiting. Reset by the
  // pop that wakes the writers; a writer still short of room sets it again.
  static constexpr std::size_t kNoWriter = static_cast<std::size_t>(-1);
  std::size_t writer_need_ = kNoWriter;  // guarded by mu_
  // Removes this subscription from its bus when its stop token fires; set by Bus::Subscribe.
  std::optional<std::stop_callback<Unsubscriber>> on_stop_;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// A receiver that takes every delivered event itself instead of through a queue of the bus:
// one tap serves many listeners (e.g. every /events stream of the server), so that a
// publication costs one offer per tap, not one push and one wake-up per listener.
class Tap {
 public:
  virtual ~Tap() = default;
  // Under the bus lock, in delivery order, never waiting: takes `event` or drops it. True
  // when Wake is to run once the lock is released.
  virtual bool Offer(const EventPtr& event) = 0;
  // Outside the bus lock, after an Offer that asked for it.
  virtual void Wake() = 0;
  // How many listeners the tap serves now; SubscriberCount counts them.
  [[nodiscard]] virtual std::size_t Listeners() const = 0;
};

// A tap's place on its bus: destroying it removes the tap (if the bus still exists).
class TapRegistration {
 public:
  TapRegistration(std::weak_ptr<BusState> state, Tap* tap) : state_(std::move(state)), tap_(tap) {}
  TapRegistration(const TapRegistration&) = delete;
  TapRegistration& operator=(const TapRegistration&) = delete;
  ~TapRegistration();

 private:
  std::weak_ptr<BusState> state_;
  Tap* tap_;
};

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
  // "Event channel full, dropping event: <id>". With a publish hook set, the hook takes the
  // event instead, and it reaches the subscriptions when someone Delivers it.
  void Publish(EventPtr event);
  // What Publish does without a hook: offers `event` to every subscription.
  void Deliver(EventPtr event);
  // Routes every later publication to `hook` (e.g. to announce it to other processes first).
  // Set before the bus is used; an empty function restores plain delivery.
  using PublishHook = std::function<void(EventPtr)>;
  void SetPublishHook(PublishHook hook);
  // Offers every later delivery to `tap` (before the subscriptions) until the registration
  // is destroyed.
  [[nodiscard]] std::unique_ptr<TapRegistration> AddTap(std::shared_ptr<Tap> tap);
  // Subscriptions plus the listeners of every tap.
  [[nodiscard]] std::size_t SubscriberCount() const;

 private:
  friend struct Unsubscriber;
  static void unsubscribe(BusState& state, Subscription* sub);

  std::shared_ptr<BusState> state_;
  PublishHook hook_{};  // set before use; read without a lock
};

struct BusState {
  std::mutex mu;
  // Keyed by address, so that removal finds its entry at once.
  std::unordered_map<Subscription*, SubscriptionPtr> subscribers;  // guarded by mu
  std::vector<std::shared_ptr<Tap>> taps;                          // guarded by mu
};

[[nodiscard]] std::unique_ptr<Bus> NewBus();

}  // namespace korvane::events
