#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/events/event.h"

namespace korvane::events {

// Something waiting for the ring to grow: a stream that has sent everything it was given.
// Wake runs on the appending thread, outside the ring's lock; it must only schedule work.
class RingWaiter {
 public:
  virtual ~RingWaiter() = default;
  virtual void Wake() = 0;

 private:
  friend class EventRing;
  bool registered_ = false;  // guarded by the ring's lock
};

// Which entries a reader takes: one repository (or all) and a set of types (empty: all).
struct RingFilter {
  std::optional<std::int64_t> repo_id{};
  std::vector<std::string> types{};

  [[nodiscard]] bool Matches(std::int64_t repo, std::string_view type) const;
};

// One frame as a reader takes it: the bytes the ring keeps, shared with the ring and with
// every other reader of the same entry, so that holding it costs a reference, not a copy.
struct FrameRef {
  std::shared_ptr<const char[]> bytes{};
  std::uint32_t size = 0;
  [[nodiscard]] std::string_view View() const { return {bytes.get(), size}; }
};

// Where a reader starts, and whether it must first be told that it missed events.
struct RingStart {
  std::uint64_t seq = 0;  // the first entry to read
  bool reset = false;     // the id asked for is older than the ring
};

// The most recent events of the process, each with its stream frame made once at append:
// "id: <n>\nevent: <type>\ndata: <event JSON>\n\n". Bounded by a count and by bytes,
// whichever is reached first; the oldest entries go first. One appender; any number of
// readers, each with its own cursor (an internal sequence number). Under the lock a reader
// only takes references to the frames it reads and copies their bytes after leaving it, so
// no reader holds the appender up for longer than a few pointer copies; a stream sends them
// from those references, so a frame is held once however many readers send it. Thread-safe.
class EventRing {
 public:
  static constexpr std::size_t kDefaultMaxEvents = 10000;
  static constexpr std::size_t kDefaultMaxBytes = 16 << 20;

  explicit EventRing(std::size_t max_events = kDefaultMaxEvents,
                     std::size_t max_bytes = kDefaultMaxBytes);
  EventRing(const EventRing&) = delete;
  EventRing& operator=(const EventRing&) = delete;

  // Appends `events` in order, giving each the next id, then wakes the waiting readers.
  void Append(std::span<const EventPtr> events);
  void Append(const EventPtr& event) { Append(std::span<const EventPtr>(&event, 1)); }

  // An event with the id it was given elsewhere (a sequence shared by several processes).
  struct Sequenced {
    std::uint64_t id = 0;
    EventPtr event{};
  };
  // Appends `events` in order with their own ids, then wakes the waiting readers. Ids only
  // grow: an event whose id is not above the latest id seen is left out. From the first call
  // on, the ring's ids are the given ones: `floor` of the first call is the highest id given
  // out before (its events may not be here), and After takes nothing above the latest id
  // seen or that floor as given out.
  void AppendSequenced(std::span<const Sequenced> events, std::uint64_t floor = 0);

  enum class Read { kData, kIdle, kOverflow };
  // Appends to `out` the frames of the entries from `seq` on that `filter` takes, up to about
  // `max_bytes` (at least one frame), and moves `seq` past what it looked at. kIdle when
  // nothing was taken because the reader is at the end: `waiter`, when given, is then
  // registered to be woken by the next append. kOverflow when `seq` has left the ring.
  Read ReadFrom(std::uint64_t& seq, const RingFilter& filter, std::string& out,
                std::size_t max_bytes, const std::shared_ptr<RingWaiter>& waiter = nullptr);
  // The same, taking references to the frames (appended to `out`) instead of their bytes.
  Read ReadFrom(std::uint64_t& seq, const RingFilter& filter, std::vector<FrameRef>& out,
                std::size_t max_bytes, const std::shared_ptr<RingWaiter>& waiter = nullptr);

  // The position after the last entry: live events only.
  [[nodiscard]] std::uint64_t End() const;
  // The position after the entry with id `last_id`, for a reader that saw it; reset when
  // events after it may have left the ring (it is older than the ring, also from an earlier
  // run). Empty when `last_id` is greater than any id this ring or an earlier run gave out.
  [[nodiscard]] std::optional<RingStart> After(std::uint64_t last_id) const;
  // The position of the repository's latest "deploy_started" in the ring, else of its oldest
  // entry in the ring, else End().
  [[nodiscard]] std::uint64_t CurrentJob(std::int64_t repo_id) const;

  [[nodiscard]] std::size_t Size() const;
  // The bytes counted against the byte bound: frames plus the fixed cost of each entry.
  [[nodiscard]] std::size_t Bytes() const;
  // The id of the latest entry, or 0 while none was appended.
  [[nodiscard]] std::uint64_t LastID() const;
  // The count bound.
  [[nodiscard]] std::size_t MaxEvents() const { return max_events_; }

  // The fixed cost of one entry counted against the byte bound, beside its frame.
  static constexpr std::size_t kEntryOverhead = 48;

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::int64_t repo_id = 0;
    // Shared with readers that copy it out after leaving the lock.
    std::shared_ptr<char[]> frame;
    std::uint32_t size = 0;      // of the frame
    std::uint16_t type_at = 0;   // where the type starts in the frame
    std::uint16_t type_len = 0;  // its length
    [[nodiscard]] std::string_view Frame() const { return {frame.get(), size}; }
    [[nodiscard]] std::string_view Type() const { return {frame.get() + type_at, type_len}; }
  };
  // With append_mu_ held: the id of the next entry, `now` being the clock for its batch.
  [[nodiscard]] std::uint64_t nextID(std::uint64_t now);
  // With append_mu_ held: the entry of `event` with id `id`, built in scratch_ and copied
  // into the one allocation the entry keeps.
  [[nodiscard]] Entry makeEntry(std::uint64_t id, const Event& event);
  // With append_mu_ held: `t` as a JSON string, made again only when `t` differs from the
  // previous event's time (the lines of one read share theirs).
  [[nodiscard]] std::string_view quotedTime(const model::Time& t);
  // Adds `made` (ids ascending, above every earlier one), drops what the bounds push out,
  // then wakes the waiting readers.
  void add(std::vector<Entry>& made);

  const std::size_t max_events_;
  const std::size_t max_bytes_;
  std::mutex append_mu_;      // held by the appending thread while it makes and adds entries
  std::uint64_t issued_ = 0;  // guarded by append_mu_: the last id given out
  std::string scratch_;       // guarded by append_mu_: the frame being built, reused
  model::Time time_{};        // guarded by append_mu_: the time of time_text_
  std::string time_text_;     // guarded by append_mu_
  bool time_valid_ = false;   // guarded by append_mu_
  mutable std::mutex mu_;
  std::deque<Entry> entries_;    // guarded by mu_; oldest first
  std::uint64_t front_seq_ = 0;  // guarded by mu_: the sequence number of entries_.front()
  std::size_t bytes_ = 0;        // guarded by mu_
  std::uint64_t last_id_ = 0;    // guarded by mu_
  // Ids below this may belong to events that are no longer here: the clock at start-up,
  // raised to the id of each entry that leaves the ring.
  std::uint64_t floor_ = 0;                         // guarded by mu_
  bool sequenced_ = false;                          // guarded by mu_: AppendSequenced was used
  std::vector<std::weak_ptr<RingWaiter>> waiters_;  // guarded by mu_
};

// Microseconds since the Unix epoch by the system clock.
[[nodiscard]] std::uint64_t MicrosNow();

// The frame of `event` with id `id`, as the ring keeps it.
[[nodiscard]] std::string EventFrame(std::uint64_t id, const Event& event);
// The same frame appended to `out`, its timestamp given already as a JSON string (the event's
// time as EventFrame writes it); returns where the type starts in `out`.
std::size_t AppendEventFrame(std::string& out, std::uint64_t id, const Event& event,
                             std::string_view quoted_time);

}  // namespace korvane::events
