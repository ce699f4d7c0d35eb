#include "internal/events/bus.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

#include "internal/logging/log.h"

namespace korvane::events {

namespace {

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

void QueueMutex::lock() {
  if (kSpinning) {
    for (int i = 0; i < 256; ++i) {
      if (mu_.try_lock()) return;
      cpuRelax();
    }
  }
  mu_.lock();
}

Subscription::Subscription(std::size_t capacity, std::function<void()> waker)
    : capacity_(capacity), waker_(std::move(waker)) {}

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

void Subscription::pushLocked(EventPtr&& event, Wakes& wakes) {
  if (items_.empty()) wakes.waker = true;
  items_.push_back(std::move(event));
  size_.store(items_.size(), std::memory_order_release);
  if (reader_waiting_) {
    reader_waiting_ = false;
    wakes.reader = true;
  }
}

void Subscription::noteRoomLocked(Wakes& wakes) {
  size_.store(items_.size(), std::memory_order_release);
  if (writer_need_ != kNoWriter && capacity_ - items_.size() >= writer_need_) {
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
  std::lock_guard lock(mu_);
  if (closed_) return Offer::kClosed;
  if (items_.size() >= capacity_) return Offer::kFull;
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
  std::unique_lock lock(mu_);
  while (done < events.size() && !closed_ && !stop.stop_requested()) {
    const std::size_t room = capacity_ - items_.size();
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
      if (closed_ || capacity_ - items_.size() >= need) return true;
      writer_need_ = std::min(writer_need_, need);
      return false;
    };
    if (max_wait == std::chrono::milliseconds::max()) {
      writable_.wait(lock, stop, enough);
    } else if (!writable_.wait_for(lock, stop, max_wait, enough) &&
               items_.size() >= capacity_) {
      break;  // no room at all within this event's wait
    }
  }
  lock.unlock();
  deliver(wakes);
  return done;
}

bool Subscription::waitReadable(std::unique_lock<QueueMutex>& lock, const std::stop_token& stop) {
  if (!closed_ && items_.empty()) {
    lock.unlock();
    spinFor([&] { return size_.load(std::memory_order_acquire) > 0; }, stop);
    lock.lock();
  }
  readable_.wait(lock, stop, [&] {
    if (closed_ || !items_.empty()) return true;
    reader_waiting_ = true;
    return false;
  });
  return !items_.empty() && !stop.stop_requested();
}

std::optional<EventPtr> Subscription::Pop(std::stop_token stop) {
  std::optional<EventPtr> out;
  Wakes wakes;
  {
    std::unique_lock lock(mu_);
    if (!waitReadable(lock, stop)) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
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
  {
    std::unique_lock lock(mu_);
    if (!waitReadable(lock, stop)) return 0;
    n = std::min(max, items_.size());
    const auto last = items_.begin() + static_cast<std::ptrdiff_t>(n);
    out.insert(out.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(last));
    items_.erase(items_.begin(), last);
    noteRoomLocked(wakes);
  }
  deliver(wakes);
  return n;
}

std::optional<EventPtr> Subscription::TryPop() {
  std::optional<EventPtr> out;
  Wakes wakes;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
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
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  notifyClosed();
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Subscription::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Bus::Bus() : state_(std::make_shared<State>()) {}

std::unique_ptr<Bus> NewBus() { return std::make_unique<Bus>(); }

SubscriptionPtr Bus::Subscribe(std::stop_token stop, std::function<void()> waker) {
  auto sub = std::make_shared<Subscription>(kSubscriptionCapacity, std::move(waker));
  {
    std::lock_guard lock(state_->mu);
    state_->subscribers.emplace(sub.get(), sub);
  }
  // Registered outside the lock: with a stop already requested the callback runs right here.
  std::weak_ptr<State> weak = state_;
  Subscription* raw = sub.get();
  sub->on_stop_.emplace(std::move(stop), std::function<void()>([weak, raw] {
                          if (std::shared_ptr<State> state = weak.lock()) unsubscribe(*state, raw);
                        }));
  return sub;
}

void Bus::unsubscribe(State& state, Subscription* sub) {
  SubscriptionPtr keep;  // released after the lock, so the last owner never dies under it
  {
    std::lock_guard lock(state.mu);
    if (auto it = state.subscribers.find(sub); it != state.subscribers.end()) {
      keep = std::move(it->second);
      state.subscribers.erase(it);
    }
    if (keep) {
      // Closed under the bus lock so that no publication reaches a closed queue.
      std::lock_guard sub_lock(keep->mu_);
      keep->closed_ = true;
    }
  }
  if (keep) keep->notifyClosed();
}

void Bus::Publish(EventPtr event) {
  std::vector<SubscriptionPtr> to_wake;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [key, sub] : state_->subscribers) {
      EventPtr copy = event;
      Subscription::Wakes wakes;
      const Subscription::Offer offer = sub->tryPush(copy, wakes);
      if (offer == Subscription::Offer::kFull) {
        logging::Logf("Event channel full, dropping event: {}", event->id);
      }
      if (offer != Subscription::Offer::kQueued) continue;
      if (wakes.reader) sub->readable_.notify_all();
      if (wakes.waker && sub->waker_) to_wake.push_back(sub);
    }
  }
  for (const SubscriptionPtr& sub : to_wake) sub->wake();
}

std::size_t Bus::SubscriberCount() const {
  std::lock_guard lock(state_->mu);
  return state_->subscribers.size();
}

}  // namespace korvane::events
