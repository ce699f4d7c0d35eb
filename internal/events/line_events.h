#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/events/event.h"
#include "internal/model/time.h"

namespace korvane::events {

struct LineRecord;

// Makes the "log" events of a command's output lines from recycled records: each record holds
// the event and the room for its shared owner's count, so a line costs no allocation once
// records come back (the message's text keeps its buffer across uses), and an event's last
// owner, on whatever thread, hands its record back without a lock (a thread's go in runs of
// 16). Records waiting for reuse are bounded (about kMaxIdle in all); past that, returned
// ones are freed. IDs come from the
// making thread's sequence (NextSequencedEventID). One maker per producing thread at a time;
// the events it makes may go anywhere and outlive it.
class LineEventMaker {
 public:
  static constexpr std::size_t kMaxIdle = 8192;
  // A message buffer larger than this is not kept for the record's next use.
  static constexpr std::size_t kMaxKeptText = 4096;

  LineEventMaker() = default;
  LineEventMaker(const LineEventMaker&) = delete;
  LineEventMaker& operator=(const LineEventMaker&) = delete;
  ~LineEventMaker();

  // The event MakeLogEvent(repo_id, message, tag_key, tag) would make, byte for byte in every
  // form, but stamped `at` (the caller reads the clock once for a run of lines).
  [[nodiscard]] EventPtr Make(std::int64_t repo_id, const model::Time& at, std::string_view message,
                              std::string_view tag_key, std::string_view tag);

 private:
  [[nodiscard]] LineRecord* take();

  LineRecord* cache_ = nullptr;  // records taken back from the shared list, for this maker
  std::size_t taken_ = 0;        // reused from the cache, not yet taken off the idle count
};

// Starts fetching the memory of `event` and of its owners' count (after the event in a line
// record, before it in a make_shared one) for a reader about to look at it: an event made on
// another thread otherwise costs one miss after another. Only addresses are computed; nothing
// is read.
inline void PrefetchEvent(const Event* event) {
  const auto at = reinterpret_cast<std::uintptr_t>(event);
  for (std::uintptr_t line = at - 64; line < at + sizeof(Event) + 64; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 3);
  }
}

// Records currently waiting for reuse (for tests and the bench).
[[nodiscard]] std::size_t IdleLineRecords();

}  // namespace korvane::events
