#include "internal/events/bus.h"

#include <vector>

#include "internal/logging/log.h"

namespace korvane::events {

Subscription::Subscription(std::size_t capacity, std::function<void()> waker)
    : capacity_(capacity), waker_(std::move(waker)) {}

Subscription::Offer Subscription::tryPush(EventPtr& event, bool& wake) {
  std::lock_guard lock(mu_);
  if (closed_) return Offer::kClosed;
  if (items_.size() >= capacity_) return Offer::kFull;
  wake = items_.empty();
  items_.push_back(std::move(event));
  return Offer::kQueued;
}

void Subscription::wake() const {
  if (waker_) waker_();
}

bool Subscription::TryPush(EventPtr event) {
  bool wake_reader = false;
  if (tryPush(event, wake_reader) != Offer::kQueued) return false;
  changed_.notify_all();
  if (wake_reader) wake();
  return true;
}

bool Subscription::Push(EventPtr event, std::stop_token stop, std::chrono::milliseconds max_wait) {
  bool wake_reader = false;
  {
    std::unique_lock lock(mu_);
    auto has_room = [&] { return closed_ || items_.size() < capacity_; };
    if (max_wait == std::chrono::milliseconds::max()) {
      changed_.wait(lock, stop, has_room);
    } else {
      changed_.wait_for(lock, stop, max_wait, has_room);
    }
    if (closed_ || stop.stop_requested() || items_.size() >= capacity_) return false;
    wake_reader = items_.empty();
    items_.push_back(std::move(event));
  }
  changed_.notify_all();
  if (wake_reader) wake();
  return true;
}

std::optional<EventPtr> Subscription::Pop(std::stop_token stop) {
  std::optional<EventPtr> out;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    if (items_.empty() || stop.stop_requested()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
  }
  changed_.notify_all();  // room for a waiting Push
  return out;
}

std::optional<EventPtr> Subscription::TryPop() {
  std::optional<EventPtr> out;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
  }
  changed_.notify_all();
  return out;
}

void Subscription::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  changed_.notify_all();
  wake();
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
  if (keep) {
    keep->changed_.notify_all();
    keep->wake();
  }
}

void Bus::Publish(EventPtr event) {
  std::vector<SubscriptionPtr> to_wake;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [key, sub] : state_->subscribers) {
      EventPtr copy = event;
      bool wake = false;
      const Subscription::Offer offer = sub->tryPush(copy, wake);
      if (offer == Subscription::Offer::kFull) {
        logging::Logf("Event channel full, dropping event: {}", event->id);
      }
      if (offer != Subscription::Offer::kQueued) continue;
      sub->changed_.notify_all();
      if (wake && sub->waker_) to_wake.push_back(sub);
    }
  }
  for (const SubscriptionPtr& sub : to_wake) sub->wake();
}

std::size_t Bus::SubscriberCount() const {
  std::lock_guard lock(state_->mu);
  return state_->subscribers.size();
}

}  // namespace korvane::events
