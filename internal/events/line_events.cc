#include "internal/events/line_events.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace korvane::events {

// Room for the shared owner's count block of one event (a deleter and this allocator: 32
// bytes with libstdc++).
inline constexpr std::size_t kCountRoom = 64;

struct LineRecord {
  Event event;
  alignas(std::max_align_t) unsigned char count_block[kCountRoom];
  LineRecord* next = nullptr;  // while waiting for reuse
};

namespace {

// Records handed back by the last owners of their events, newest first. Pushed a run at a time
// by any thread, taken all at once by a maker: with no single pop there is no ABA case.
std::atomic<LineRecord*> returned{nullptr};
// Records waiting for reuse, on `returned` or in makers' caches (approximate: counted in runs).
std::atomic<std::size_t> idle{0};

// Pushes the run first..last (linked by next) onto `returned`.
void pushRun(LineRecord* first, LineRecord* last) {
  LineRecord* head = returned.load(std::memory_order_relaxed);
  do {
    last->next = head;
  } while (!returned.compare_exchange_weak(head, first, std::memory_order_release,
                                           std::memory_order_relaxed));
}

// Set once this thread's PendingReturns is gone (at the thread's end): a record released by a
// later thread-exit step goes straight to the shared list.
thread_local bool pending_gone = false;

// A thread's records handed back and not yet pushed: they go in runs of kRun, so that a
// thread releasing many events meets the shared list once per run. At most kRun - 1 wait
// per thread; they go when the thread ends.
constexpr std::size_t kRun = 16;
struct PendingReturns {
  LineRecord* first = nullptr;
  LineRecord* last = nullptr;
  std::size_t n = 0;

  void add(LineRecord* record) {
    record->next = first;
    first = record;
    if (last == nullptr) last = record;
    if (++n == kRun) flush();
  }
  void flush() {
    if (n == 0) return;
    if (idle.fetch_add(n, std::memory_order_relaxed) + n > LineEventMaker::kMaxIdle) {
      idle.fetch_sub(n, std::memory_order_relaxed);  // enough wait already: these are freed
      while (first != nullptr) delete std::exchange(first, first->next);
    } else {
      pushRun(first, last);
    }
    first = last = nullptr;
    n = 0;
  }
  PendingReturns() = default;
  PendingReturns(const PendingReturns&) = delete;
  PendingReturns& operator=(const PendingReturns&) = delete;
  ~PendingReturns();
};

PendingReturns::~PendingReturns() {
  flush();
  pending_gone = true;
}

void handBack(LineRecord* record) {
  if (pending_gone) {
    idle.fetch_add(1, std::memory_order_relaxed);
    pushRun(record, record);
    return;
  }
  thread_local PendingReturns pending;
  pending.add(record);
}

// The events' owners' count block lives inside its record; freeing that block, the last
// thing the shared owner does, hands the record back.
template <typename T>
struct RecordAllocator {
  using value_type = T;
  LineRecord* record;

  explicit RecordAllocator(LineRecord* r) : record(r) {}
  template <typename U>
  RecordAllocator(const RecordAllocator<U>& other) : record(other.record) {}  // NOLINT

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kCountRoom && alignof(T) <= alignof(std::max_align_t));
    (void)n;  // always 1: one count block
    return reinterpret_cast<T*>(record->count_block);
  }
  void deallocate(T* /*block*/, std::size_t /*n*/) { handBack(record); }

  template <typename U>
  friend bool operator==(const RecordAllocator& a, const RecordAllocator<U>& b) {
    return a.record == b.record;
  }
};

// The event is no separate allocation: its record goes back when the count block is freed.
struct KeepRecord {
  void operator()(const Event* /*event*/) const {}
};

}  // namespace

LineEventMaker::~LineEventMaker() {
  if (cache_ != nullptr) {
    LineRecord* last = cache_;
    while (last->next != nullptr) last = last->next;
    pushRun(cache_, last);  // still counted as idle
  }
  if (taken_ > 0) idle.fetch_sub(taken_, std::memory_order_relaxed);
}

LineRecord* LineEventMaker::take() {
  if (cache_ == nullptr) cache_ = returned.exchange(nullptr, std::memory_order_acquire);
  if (cache_ == nullptr) return new LineRecord();
  // The idle count goes down in runs too.
  if (++taken_ == kRun) {
    idle.fetch_sub(taken_, std::memory_order_relaxed);
    taken_ = 0;
  }
  LineRecord* record = cache_;
  cache_ = record->next;
  // The records were last written on the threads that released them: the next one's text
  // buffers (its lines were asked for by the call before) and the one after it are fetched
  // while this one is filled, rather than one miss after another.
  if (LineRecord* next = cache_; next != nullptr) {
    for (const Data::Entry& entry : next->event.data.inline_) {
      if (const auto* text = std::get_if<std::string>(&entry.second)) {
        for (std::size_t at = 0; at < text->size(); at += 64) {
          __builtin_prefetch(text->data() + at, 1, 3);
        }
      }
    }
    if (const LineRecord* after = next->next; after != nullptr) {
      const auto* bytes = reinterpret_cast<const char*>(after);
      for (std::size_t at = 0; at < sizeof(LineRecord); at += 64) {
        __builtin_prefetch(bytes + at, 1, 3);
      }
    }
  }
  return record;
}

EventPtr LineEventMaker::Make(std::int64_t repo_id, const model::Time& at, std::string_view message,
                              std::string_view tag_key, std::string_view tag) {
  LineRecord* record = take();
  Event& e = record->event;
  NextSequencedEventID(at, e.id);
  e.timestamp = at;
  if (e.type != kLog) e.type.assign(kLog);
  e.repo_id = repo_id;
  // The record is this thread's alone: a plain look, no locked exchange, in the common case.
  if (const std::string* encoded = e.encoded_data_.load(std::memory_order_relaxed)) {
    delete encoded;
    e.encoded_data_.store(nullptr, std::memory_order_relaxed);
  }
  // A text buffer grown large by an earlier line is let go rather than kept for the next.
  for (Data::Entry& entry : e.data.inline_) {
    auto* text = std::get_if<std::string>(&entry.second);
    if (text != nullptr && text->capacity() > kMaxKeptText) std::string().swap(*text);
  }
  e.data.setLogEntries(message, tag_key, tag);
  return EventPtr(&e, KeepRecord{}, RecordAllocator<Event>(record));
}

std::size_t IdleLineRecords() { return idle.load(std::memory_order_relaxed); }

}  // namespace korvane::events
