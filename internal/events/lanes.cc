/*
 * Moves events from producer threads to one reader through per-producer rings that run beside a
 * subscription. On the way in, Put fills slots and publish moves tail_; on the way out,
 * LaneHub::Take empties the subscription, then calls take on the lanes, which moves head_ and
 * frees room. Both sides sleep by the same protocol: announce the sleep (need_ or sleeping_), then
 * look again, while the other side changes its state first and then reads the announcement. Those
 * steps are seq_cst so that a wake-up cannot fall between them.
 */
#include "internal/events/lanes.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvane::events {
namespace {

static_assert((Lane::kCapacity & (Lane::kCapacity - 1)) == 0, "a power of two");
// Positions only count up and are masked on use: position 5000 lands in slot 904.
constexpr std::size_t kSlotMask = Lane::kCapacity - 1;

// Which hub reads which subscription.
std::mutex registry_mu;
// Allocated once and never destroyed, so a hub that dies during program exit can still look itself
// up.
std::unordered_map<const Subscription*, std::weak_ptr<LaneHub>>& registry() {
  static auto* hubs = new std::unordered_map<const Subscription*, std::weak_ptr<LaneHub>>();
  return *hubs;
}

}  // namespace

Lane::Lane(std::shared_ptr<LaneHub> hub)
    : hub_(std::move(hub)), slots_(std::make_unique<EventPtr[]>(kCapacity)) {}

Lane::~Lane() = default;

void Lane::publish(bool wake) {
  if (tail_.load(std::memory_order_relaxed) != put_) {
    // seq_cst, as the reader's look before it sleeps: one of the two sees the other.
    tail_.store(put_, std::memory_order_seq_cst);
  }
  // Counted from the last wake-up, not per call: with batches of 500, the totals 500 and 1000 stay
  // quiet and 1500 wakes the reader.
  if (put_ != woken_at_ && (wake || put_ - woken_at_ >= kWakeRun)) {
    woken_at_ = put_;
    hub_->wake();
  }
}

void Lane::Wake() { publish(true); }

// Also returns true when the hub closed, so callers check Closed() themselves.
template <typename Ready>
bool Lane::waitFor(const Ready& ready, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [&] { return ready() || hub_->Closed(); });
}

// The empty critical section keeps the notify from landing between a producer's check of its
// condition and its sleep, both of which happen under mu_.
void Lane::wakeProducer() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

std::size_t Lane::Put(std::span<EventPtr> events, std::chrono::milliseconds max_wait) {
  if (hub_->Closed()) return 0;
  std::size_t queued = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The reader's head_ is read only when the ring looks full by the last known value; an old
    // value can only understate the room.
    if (put_ - seen_head_ == kCapacity) seen_head_ = head_.load(std::memory_order_acquire);
    if (put_ - seen_head_ == kCapacity) {
      // Full: what is queued goes to the reader, and the producer waits for room for a share
      // of what is left (up to half the ring), so that the reader takes a run first.
      publish(true);
      // With 6000 events left this asks for 2048 free slots, with 3 left for 3. After a timeout a
      // single free slot is enough to go on.
      const std::size_t need = std::min(events.size() - i, kCapacity / 2);
      need_.store(need, std::memory_order_seq_cst);
      auto room = [&] {
        return kCapacity - (put_ - head_.load(std::memory_order_seq_cst)) >= need;
      };
      (void)waitFor(room, std::chrono::steady_clock::now() + max_wait);
      need_.store(0, std::memory_order_relaxed);
      if (hub_->Closed()) break;
      seen_head_ = head_.load(std::memory_order_acquire);
      if (put_ - seen_head_ == kCapacity) continue;  // no room within the wait: dropped
    }
    slots_[put_ & kSlotMask] = std::move(events[i]);
    ++put_;
    ++queued;
  }
  publish(false);
  return queued;
}

void Lane::Finish(std::chrono::milliseconds max_wait) {
  publish(true);
  finished_.store(true, std::memory_order_seq_cst);
  // publish skips the wake-up when nothing is new since the last one, yet the reader must still
  // see finished_ to let go of the lane.
  hub_->wake();
  need_.store(kCapacity, std::memory_order_seq_cst);  // woken once all is taken
  for (;;) {
    const std::size_t head = head_.load(std::memory_order_seq_cst);
    if (head == put_ || hub_->Closed()) break;
    auto moved = [&] { return head_.load(std::memory_order_seq_cst) != head; };
    // A timeout counts as a stall only if head_ has not moved at all; any progress starts a fresh
    // wait.
    if (!waitFor(moved, std::chrono::steady_clock::now() + max_wait) && !hub_->Closed()) {
      abandoned_.store(true, std::memory_order_seq_cst);  // the reader took none meanwhile
      hub_->wake();
      break;
    }
  }
  need_.store(0, std::memory_order_relaxed);
}

std::size_t Lane::take(std::vector<EventPtr>& out, std::size_t max) {
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const bool drop = abandoned_.load(std::memory_order_acquire);
  // An abandoned lane is emptied whatever `max` says, and its events are not counted in the
  // result.
  const std::size_t n = drop ? tail - head : std::min(tail - head, max);
  if (n == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    EventPtr& slot = slots_[(head + i) & kSlotMask];
    if (drop) {
      slot.reset();
    } else {
      out.push_back(std::move(slot));
    }
  }
  head_.store(head + n, std::memory_order_seq_cst);
  const std::size_t need = need_.load(std::memory_order_seq_cst);
  if (need != 0 && kCapacity - (tail - (head + n)) >= need) wakeProducer();
  return drop ? 0 : n;
}

// The flags are read before tail_: they are set after the last publish, so the tail seen here is
// final.
bool Lane::done() const {
  if (abandoned_.load(std::memory_order_acquire)) {
    return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
  }
  return finished_.load(std::memory_order_acquire) &&
         head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
}

LaneHub::~LaneHub() { Detach(); }

// Holds the hub weakly, so the callback does not keep it alive and does nothing once it is gone.
std::function<void()> LaneHub::Waker() {
  return [weak = weak_from_this()] {
    if (std::shared_ptr<LaneHub> hub = weak.lock()) hub->wake();
  };
}

void LaneHub::Attach(const Subscription& sink) {
  std::lock_guard lock(registry_mu);
  if (attached_ != nullptr) registry().erase(attached_);
  attached_ = &sink;
  registry().insert_or_assign(&sink, weak_from_this());
}

void LaneHub::Detach() {
  std::lock_guard lock(registry_mu);
  if (attached_ == nullptr) return;
  // Another hub may have attached to the same subscription since, and its entry must stay. In the
  // destructor this hub's own weak pointer has already expired, hence the null case.
  if (auto it = registry().find(attached_); it != registry().end()) {
    std::shared_ptr<LaneHub> owner = it->second.lock();
    if (owner == nullptr || owner.get() == this) registry().erase(it);
  }
  attached_ = nullptr;
}

std::shared_ptr<LaneHub> LaneHub::For(const Subscription& sink) {
  std::lock_guard lock(registry_mu);
  auto it = registry().find(&sink);
  return it == registry().end() ? nullptr : it->second.lock();
}

std::shared_ptr<Lane> LaneHub::Open() {
  std::shared_ptr<Lane> lane(new Lane(shared_from_this()));
  {
    std::lock_guard lock(mu_);
    // Checked under mu_, where close() also sets closed_: a lane is either refused here or
    // included in the final sweep.
    if (Closed()) return nullptr;
    opened_.push_back(lane);
    has_opened_.store(true, std::memory_order_seq_cst);
  }
  wake();
  return lane;
}

void LaneHub::wake() {
  if (!sleeping_.load(std::memory_order_seq_cst)) return;
  {
    std::lock_guard lock(sleep_mu_);
    woken_ = true;
  }
  sleep_cv_.notify_one();
}

template <typename Busy>
void LaneHub::sleepUnless(const Busy& busy) {
  sleeping_.store(true, std::memory_order_seq_cst);
  if (!busy()) {
    std::unique_lock lock(sleep_mu_);
    // woken_ may remain set from a round where busy() held; the wait then ends at once and Take
    // just looks again.
    sleep_cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }
  sleeping_.store(false, std::memory_order_relaxed);
}

// The flag spares the reader the lock on rounds with no new lane.
void LaneHub::refreshLanes() {
  if (!has_opened_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  for (std::shared_ptr<Lane>& lane : opened_) reading_.push_back(std::move(lane));
  opened_.clear();
  has_opened_.store(false, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<Lane>> LaneHub::close() {
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard lock(mu_);
    // Set before the producers are woken, since their wait ends on Closed().
    closed_.store(true, std::memory_order_release);
    lanes = std::move(opened_);
    opened_.clear();
  }
  lanes.insert(lanes.end(), reading_.begin(), reading_.end());
  reading_.clear();
  for (const std::shared_ptr<Lane>& lane : lanes) lane->wakeProducer();
  return lanes;
}

std::size_t LaneHub::Take(Subscription& sink, std::vector<EventPtr>& out, std::size_t max) {
  const std::size_t start = out.size();
  auto taken = [&] { return out.size() - start; };
  while (!Closed()) {
    // Lanes opened from here on wait for the next round: their producers' earlier events in
    // the subscription are then taken first.
    refreshLanes();
    bool emptied = false;
    while (taken() < max) {
      std::optional<EventPtr> event = sink.TryPop();
      if (!event) {
        emptied = true;
        break;
      }
      out.push_back(std::move(*event));
    }
    if (emptied) {
      // Finished lanes are removed even when `max` is already reached. With "before" in the
      // subscription, l1 to l3 in a lane and a `max` of 2, the first call yields "before" and l1,
      // the second l2 and l3.
      for (auto it = reading_.begin(); it != reading_.end();) {
        if (taken() < max) (*it)->take(out, max - taken());
        it = (*it)->done() ? reading_.erase(it) : it + 1;
      }
    }
    if (taken() > 0) return taken();
    if (sink.Closed() && sink.Size() == 0) {
      // The lanes take no more from here on, as the subscription; what they hold was queued
      // before and is taken in this last sweep (which may exceed `max`).
      for (const std::shared_ptr<Lane>& lane : close()) {
        (void)lane->take(out, static_cast<std::size_t>(-1));
      }
      return taken();
    }
    // finished_ and abandoned_ count as work because neither moves tail_, yet the lane has to be
    // removed or its events dropped.
    sleepUnless([&] {
      if (sink.Size() > 0 || sink.Closed() || has_opened_.load(std::memory_order_seq_cst)) {
        return true;
      }
      return std::ranges::any_of(reading_, [](const std::shared_ptr<Lane>& lane) {
        return lane->tail_.load(std::memory_order_seq_cst) !=
                   lane->head_.load(std::memory_order_relaxed) ||
               lane->finished_.load(std::memory_order_seq_cst) ||
               lane->abandoned_.load(std::memory_order_seq_cst);
      });
    });
  }
  return 0;
}

}  // namespace korvane::events
