#include "internal/events/bus.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

#include "internal/logging/log.h"
#include "internal/metrics/hooks.h"

namespace korvane::events {

namespace {

// The first ring a queue allocates. A ring is kept once grown: it grew because the reader
// fell that far behind, and freeing it on every drain would cost a busy queue an allocation
// per burst.
constexpr std::size_t kFirstRing = 4;
// How long a waiting side looks again before it sleeps; no looking with a single CPU.
constexpr std::chrono::microseconds kSpin{50};
const bool kSpinning = std::thread::hardware_concurrency() > 1;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Subscription::Subscription(std::size_t capacity, std::function<void()> waker)
    : capacity_(std::min<std::size_t>(capacity, UINT32_MAX)), waker_(std::move(waker)) {}

std::unique_lock<std::mutex> Subscription::lockQueue() const {
  if (kSpinning) {
    for (int i = 0; i < 256; ++i) {
      if (mu_.try_lock()) return std::unique_lock(mu_, std::adopt_lock);
      cpuRelax();
    }
  }
  return std::unique_lock(mu_);
}

void Subscription::StopWake::operator()() const {
  { std::lock_guard lock(sub->mu_); }
  cv->notify_all();
}

void Subscription::wakeOnStop(OnStop& on_stop, const std::stop_token& stop,
                              std::condition_variable& cv) {
  if (stop.stop_possible()) on_stop.emplace(stop, StopWake{this, &cv});
}

template <typename Ready>
bool Subscription::spinFor(const Ready& ready, const std::stop_token& stop) {
  if (!kSpinning) return false;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (stop.stop_requested()) return false;
    cpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

template <typename Ready>
bool Subscription::waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          const std::stop_token& stop, std::chrono::milliseconds max_wait,
                          const Ready& ready) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const bool forever = max_wait >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                       Clock::time_point::max() - now);
  const Clock::time_point deadline = forever ? Clock::time_point::max() : now + max_wait;
  while (!ready()) {
    if (stop.stop_requested()) return false;
    if (forever) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      return ready();
    }
  }
  return true;
}

void Subscription::pushLocked(EventPtr&& event, Wakes& wakes) {
  if (count_ == 0) wakes.waker = true;
  if (count_ == ring_size_) {
    // Grow: the queued events move to the front of a ring twice the size.
    const std::uint32_t size = static_cast<std::uint32_t>(
        std::min<std::size_t>(capacity_, std::max<std::size_t>(kFirstRing, 2 * ring_size_)));
    auto ring = std::make_unique<EventPtr[]>(size);
    for (std::uint32_t i = 0; i < count_; ++i) {
      std::uint32_t at = head_ + i;
      if (at >= ring_size_) at -= ring_size_;
      ring[i] = std::move(ring_[at]);
    }
    ring_ = std::move(ring);
    ring_size_ = size;
    head_ = 0;
  }
  std::uint32_t tail = head_ + count_;
  if (tail >= ring_size_) tail -= ring_size_;
  ring_[tail] = std::move(event);
  ++count_;
  size_.store(count_, std::memory_order_release);
  if (reader_waiting_) {
    reader_waiting_ = false;
    wakes.reader = true;
  }
}

EventPtr Subscription::popLocked() {
  EventPtr event = std::move(ring_[head_]);
  if (++head_ == ring_size_) head_ = 0;
  if (--count_ == 0) head_ = 0;
  return event;
}

void Subscription::noteRoomLocked(Wakes& wakes) {
  size_.store(count_, std::memory_order_release);
  if (writer_need_ != kNoWriter && capacity_ - count_ >= writer_need_) {
    writer_need_ = kNoWriter;
    wakes.writer = true;
  }
}

void Subscription::deliver(const Wakes& wakes) {
  if (wakes.reader) readable_.notify_all();
  if (wakes.writer) writable_.notify_all();
  if (wakes.waker) wake();
}

Subscription::Offer Subscription::tryPush(EventPtr& event, Wakes& wakes) {
  std::unique_lock lock = lockQueue();
  if (closed_) return Offer::kClosed;
  if (count_ >= capacity_) return Offer::kFull;
  pushLocked(std::move(event), wakes);
  return Offer::kQueued;
}

void Subscription::wake() const {
  if (waker_) waker_();
}

bool Subscription::TryPush(EventPtr event) {
  Wakes wakes;
  if (tryPush(event, wakes) != Offer::kQueued) return false;
  deliver(wakes);
  return true;
}

bool Subscription::Push(EventPtr event, std::stop_token stop, std::chrono::milliseconds max_wait) {
  return PushMany(std::span<EventPtr>(&event, 1), std::move(stop), max_wait) == 1;
}

std::size_t Subscription::PushMany(std::span<EventPtr> events, std::stop_token stop,
                                   std::chrono::milliseconds max_wait) {
  std::size_t done = 0;
  Wakes wakes;
  OnStop on_stop;  // outlives the lock
  wakeOnStop(on_stop, stop, writable_);
  std::unique_lock lock = lockQueue();
  while (done < events.size() && !closed_ && !stop.stop_requested()) {
    const std::size_t room = capacity_ - count_;
    if (room > 0) {
      const std::size_t n = std::min(room, events.size() - done);
      for (std::size_t i = 0; i < n; ++i) pushLocked(std::move(events[done++]), wakes);
      continue;
    }
    if (wakes.reader || wakes.waker) {
      // The reader must hear of what is queued before this writer sleeps.
      lock.unlock();
      deliver(wakes);
      wakes = {};
      lock.lock();
      continue;
    }
    // Full: wait for room for a share of what is left (up to half the queue), so that the
    // reader takes a run of events before this writer is woken.
    const std::size_t need =
        std::min(events.size() - done, std::max<std::size_t>(1, capacity_ / 2));
    lock.unlock();
    spinFor([&] { return capacity_ - size_.load(std::memory_order_acquire) >= need; }, stop);
    lock.lock();
    auto enough = [&] {
      if (closed_ || capacity_ - count_ >= need) return true;
      writer_need_ = std::min(writer_need_, need);
      return false;
    };
    if (!waitOn(writable_, lock, stop, max_wait, enough) && count_ >= capacity_ &&
        !stop.stop_requested()) {
      break;  // no room at all within this event's wait
    }
  }
  lock.unlock();
  deliver(wakes);
  return done;
}

// A reader looks again for a short while before it sleeps only while events come closer
// together than that while: when its last look found an event, or its last sleep was shorter
// than the look would have been. Events far apart (a POST's) are taken after a sleep, with no
// CPU spent looking; a stream of close events is taken without a wake-up per event, and a
// single short sleep brings the looking back.
bool Subscription::waitReadable(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
  if (closed_ || count_ > 0) return count_ > 0 && !stop.stop_requested();
  if (spin_reader_) {
    lock.unlock();
    const bool found = spinFor([&] { return size_.load(std::memory_order_acquire) > 0; }, stop);
    lock.lock();
    spin_reader_ = found;
  }
  if (!closed_ && count_ == 0) {
    const auto slept = std::chrono::steady_clock::now();
    waitOn(readable_, lock, stop, std::chrono::milliseconds::max(), [&] {
      if (closed_ || count_ > 0) return true;
      reader_waiting_ = true;
      return false;
    });
    spin_reader_ = kSpinning && std::chrono::steady_clock::now() - slept < kSpin;
  }
  return count_ > 0 && !stop.stop_requested();
}

std::optional<EventPtr> Subscription::Pop(std::stop_token stop) {
  std::optional<EventPtr> out;
  Wakes wakes;
  OnStop on_stop;  // outlives the lock
  wakeOnStop(on_stop, stop, readable_);
  {
    std::unique_lock lock = lockQueue();
    if (!waitReadable(lock, stop)) return std::nullopt;
    out = popLocked();
    noteRoomLocked(wakes);
  }
  deliver(wakes);
  return out;
}

std::size_t Subscription::PopMany(std::vector<EventPtr>& out, std::size_t max,
                                  std::stop_token stop) {
  if (max == 0) return 0;
  std::size_t n = 0;
  Wakes wakes;
  OnStop on_stop;  // outlives the lock
  wakeOnStop(on_stop, stop, readable_);
  {
    std::unique_lock lock = lockQueue();
    if (!waitReadable(lock, stop)) return 0;
    n = std::min<std::size_t>(max, count_);
    out.reserve(out.size() + n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(popLocked());
    noteRoomLocked(wakes);
  }
  deliver(wakes);
  return n;
}

std::optional<EventPtr> Subscription::TryPop() {
  std::optional<EventPtr> out;
  Wakes wakes;
  {
    std::unique_lock lock = lockQueue();
    if (count_ == 0) return std::nullopt;
    out = popLocked();
    noteRoomLocked(wakes);
  }
  deliver(wakes);
  return out;
}

void Subscription::notifyClosed() {
  readable_.notify_all();
  writable_.notify_all();
  wake();
}

void Subscription::Close() {
  {
    std::unique_lock lock = lockQueue();
    if (closed_) return;
    closed_ = true;
  }
  notifyClosed();
}

bool Subscription::Closed() const {
  std::unique_lock lock = lockQueue();
  return closed_;
}

std::size_t Subscription::Size() const {
  std::unique_lock lock = lockQueue();
  return count_;
}

void Unsubscriber::operator()() const {
  if (std::shared_ptr<BusState> bus = state.lock()) Bus::unsubscribe(*bus, sub);
}

Bus::Bus() : state_(std::make_shared<BusState>()) {}

std::unique_ptr<Bus> NewBus() { return std::make_unique<Bus>(); }

SubscriptionPtr Bus::Subscribe(std::stop_token stop, std::function<void()> waker) {
  auto sub = std::make_shared<Subscription>(kSubscriptionCapacity, std::move(waker));
  {
    std::lock_guard lock(state_->mu);
    state_->subscribers.emplace(sub.get(), sub);
  }
  // Registered outside the lock: with a stop already requested the callback runs right here.
  sub->on_stop_.emplace(std::move(stop), Unsubscriber{state_, sub.get()});
  return sub;
}

void Bus::unsubscribe(BusState& state, Subscription* sub) {
  SubscriptionPtr keep;  // released after the lock, so the last owner never dies under it
  {
    std::lock_guard lock(state.mu);
    if (auto it = state.subscribers.find(sub); it != state.subscribers.end()) {
      keep = std::move(it->second);
      state.subscribers.erase(it);
    }
    if (keep) {
      // Closed under the bus lock so that no publication reaches a closed queue.
      std::unique_lock sub_lock = keep->lockQueue();
      keep->closed_ = true;
    }
  }
  if (keep) keep->notifyClosed();
}

void Bus::SetPublishHook(PublishHook hook) { hook_ = std::move(hook); }

void Bus::Publish(EventPtr event) {
  metrics::OnPublished();
  if (hook_) {
    hook_(std::move(event));
    return;
  }
  Deliver(std::move(event));
}

std::unique_ptr<TapRegistration> Bus::AddTap(std::shared_ptr<Tap> tap) {
  Tap* raw = tap.get();
  {
    std::lock_guard lock(state_->mu);
    state_->taps.push_back(std::move(tap));
  }
  return std::make_unique<TapRegistration>(state_, raw);
}

TapRegistration::~TapRegistration() {
  std::shared_ptr<BusState> state = state_.lock();
  if (!state) return;
  std::shared_ptr<Tap> keep;  // released after the lock
  std::lock_guard lock(state->mu);
  auto it = std::find_if(state->taps.begin(), state->taps.end(),
                         [&](const std::shared_ptr<Tap>& t) { return t.get() == tap_; });
  if (it == state->taps.end()) return;
  keep = std::move(*it);
  state->taps.erase(it);
}

void Bus::Deliver(EventPtr event) {
  std::vector<SubscriptionPtr> to_wake;
  std::vector<std::shared_ptr<Tap>> taps_to_wake;
  {
    std::lock_guard lock(state_->mu);
    for (const std::shared_ptr<Tap>& tap : state_->taps) {
      if (tap->Offer(event)) taps_to_wake.push_back(tap);
    }
    for (const auto& [key, sub] : state_->subscribers) {
      EventPtr copy = event;
      Subscription::Wakes wakes;
      const Subscription::Offer offer = sub->tryPush(copy, wakes);
      if (offer == Subscription::Offer::kFull) {
        metrics::OnDropped();
        logging::Logf("Event channel full, dropping event: {}", event->id.View());
      }
      if (offer != Subscription::Offer::kQueued) continue;
      if (wakes.reader) sub->readable_.notify_all();
      if (wakes.waker && sub->waker_) to_wake.push_back(sub);
    }
  }
  for (const std::shared_ptr<Tap>& tap : taps_to_wake) tap->Wake();
  for (const SubscriptionPtr& sub : to_wake) sub->wake();
}

std::size_t Bus::SubscriberCount() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = state_->subscribers.size();
  for (const std::shared_ptr<Tap>& tap : state_->taps) n += tap->Listeners();
  return n;
}

}  // namespace korvane::events
