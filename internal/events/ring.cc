#include "internal/events/ring.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>

#include "internal/model/json.h"

namespace korvane::events {
namespace {

// The events the bus carries to "/events" as well: their data JSON is kept with the event
// (EncodedData), so the ring takes that one encoding instead of making a second. Pipeline
// events reach only the ring, which encodes them straight into the frame, unless their encoded
// form exists already (an event relayed from another instance carries the original bytes).
bool sharedWithBus(std::string_view type) {
  return type == kRepoCreated || type == kRepoUpdated || type == kRepoDeleted;
}

}  // namespace

bool RingFilter::Matches(std::int64_t repo, std::string_view type) const {
  if (repo_id && *repo_id != repo) return false;
  if (types.empty()) return true;
  return std::find(types.begin(), types.end(), type) != types.end();
}

std::uint64_t MicrosNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

std::string EventFrame(std::uint64_t id, const Event& event) {
  std::string out;
  out.reserve(160 + event.type.size() * 2);
  out += "id: ";
  out += std::to_string(id);
  out += "\nevent: ";
  out += event.type;
  out += "\ndata: {\"id\":";
  model::json::AppendString(out, event.id.View());
  out += ",\"type\":";
  model::json::AppendString(out, event.type);
  out += ",\"repo_id\":";
  model::json::AppendInt(out, event.repo_id);
  out += ",\"data\":";
  if (sharedWithBus(event.type) || event.HasEncodedData()) {
    out += event.EncodedData();
  } else {
    AppendDataJSON(out, event.data);
  }
  out += ",\"timestamp\":";
  model::json::AppendString(out, model::FormatRFC3339(event.timestamp));
  out += "}\n\n";
  return out;
}

std::size_t AppendEventFrame(std::string& out, std::uint64_t id, const Event& event,
                             std::string_view quoted_time) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  out += "id: ";
  out.append(digits, end);
  out += "\nevent: ";
  const std::size_t type_at = out.size();
  out += event.type;
  out += "\ndata: {\"id\":";
  model::json::AppendString(out, event.id.View());
  out += ",\"type\":";
  model::json::AppendString(out, event.type);
  out += ",\"repo_id\":";
  model::json::AppendInt(out, event.repo_id);
  out += ",\"data\":";
  if (sharedWithBus(event.type) || event.HasEncodedData()) {
    out += event.EncodedData();
  } else {
    AppendDataJSON(out, event.data);
  }
  out += ",\"timestamp\":";
  out += quoted_time;
  out += "}\n\n";
  return type_at;
}

EventRing::EventRing(std::size_t max_events, std::size_t max_bytes)
    : max_events_(std::max<std::size_t>(1, max_events)),
      max_bytes_(max_bytes),
      floor_(MicrosNow()) {}

// Ids are max(previous + 1, microseconds since the epoch), the clock read once per appended
// batch. Within a run they only grow. A run's ids get ahead of the clock only while events
// come faster than one a microsecond, and then by at most the count of events appended beyond
// that rate; once appends slow down the clock catches up. Command output can come at a
// million lines a second and more, so a long burst can put the ids a fraction of a second
// ahead. The next run's first id is the clock at its start: above every id of the run before
// as long as the restart takes longer than that lead (starting a process, opening the store
// and binding take longer than the lead of any burst of lines a build prints). What could
// repeat an id is a restart faster than the lead, or the system clock being set back by more
// than the time the restart took; ids of the earlier run are then taken for this run's.
std::uint64_t EventRing::nextID(std::uint64_t now) {
  const std::uint64_t id = std::max(issued_ + 1, now);
  issued_ = id;
  return id;
}

std::string_view EventRing::quotedTime(const model::Time& t) {
  if (!time_valid_ || !(time_ == t)) {
    time_ = t;
    time_valid_ = true;
    time_text_.clear();
    model::json::AppendString(time_text_, model::FormatRFC3339(t));
  }
  return time_text_;
}

EventRing::Entry EventRing::makeEntry(std::uint64_t id, const Event& event) {
  scratch_.clear();
  const std::size_t type_at = AppendEventFrame(scratch_, id, event, quotedTime(event.timestamp));
  Entry e;
  e.id = id;
  e.repo_id = event.repo_id;
  e.size = static_cast<std::uint32_t>(scratch_.size());
  e.frame = std::make_shared_for_overwrite<char[]>(scratch_.size());
  std::memcpy(e.frame.get(), scratch_.data(), scratch_.size());
  e.type_at = static_cast<std::uint16_t>(std::min<std::size_t>(type_at, UINT16_MAX));
  e.type_len = static_cast<std::uint16_t>(std::min<std::size_t>(event.type.size(), UINT16_MAX));
  return e;
}

void EventRing::Append(std::span<const EventPtr> events) {
  if (events.empty()) return;
  std::lock_guard append(append_mu_);  // one appender at a time: ids in append order
  std::vector<Entry> made;
  made.reserve(events.size());
  const std::uint64_t now = MicrosNow();
  for (const EventPtr& event : events) {
    if (event) made.push_back(makeEntry(nextID(now), *event));
  }
  add(made);
}

void EventRing::AppendSequenced(std::span<const Sequenced> events, std::uint64_t floor) {
  std::lock_guard append(append_mu_);
  {
    std::lock_guard lock(mu_);
    if (!sequenced_) {
      sequenced_ = true;
      floor_ = floor;
    }
  }
  std::vector<Entry> made;
  made.reserve(events.size());
  for (const Sequenced& s : events) {
    if (!s.event || s.id <= issued_) continue;  // already here, or older than what is
    issued_ = s.id;
    made.push_back(makeEntry(s.id, *s.event));
  }
  add(made);
}

void EventRing::add(std::vector<Entry>& made) {
  if (made.empty()) return;
  std::vector<std::weak_ptr<RingWaiter>> waiting;
  std::vector<std::shared_ptr<RingWaiter>> wake;
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    for (Entry& e : made) {
      bytes_ += e.size + kEntryOverhead;
      last_id_ = e.id;
      entries_.push_back(std::move(e));
    }
    while (!entries_.empty() &&
           (entries_.size() > max_events_ || (bytes_ > max_bytes_ && entries_.size() > 1))) {
      Entry& old = entries_.front();
      bytes_ -= old.size + kEntryOverhead;
      floor_ = std::max(floor_, old.id);
      dropped.push_back(std::move(old));  // its memory is released outside the lock
      entries_.pop_front();
      ++front_seq_;
    }
    waiting.swap(waiters_);
    wake.reserve(waiting.size());
    for (const std::weak_ptr<RingWaiter>& w : waiting) {
      if (std::shared_ptr<RingWaiter> waiter = w.lock()) {
        waiter->registered_ = false;
        wake.push_back(std::move(waiter));
      }
    }
  }
  for (const std::shared_ptr<RingWaiter>& waiter : wake) waiter->Wake();
}

EventRing::Read EventRing::ReadFrom(std::uint64_t& seq, const RingFilter& filter,
                                    std::vector<FrameRef>& out, std::size_t max_bytes,
                                    const std::shared_ptr<RingWaiter>& waiter) {
  // The frames taken under the lock, moved to `out` once it is released; kept per thread so
  // that the lock is never held for an allocation once the thread has read a full batch.
  thread_local std::vector<FrameRef> taken;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (seq < front_seq_) return Read::kOverflow;
    const std::uint64_t end = front_seq_ + entries_.size();
    seq = std::min(seq, end);
    while (seq < end && bytes < max_bytes) {
      const Entry& e = entries_[seq - front_seq_];
      ++seq;
      if (!filter.Matches(e.repo_id, e.Type())) continue;
      taken.push_back(FrameRef{.bytes = e.frame, .size = e.size});
      bytes += e.size;
    }
    if (taken.empty()) {
      if (waiter && !waiter->registered_) {
        waiter->registered_ = true;
        waiters_.push_back(waiter);
      }
      return Read::kIdle;
    }
  }
  out.insert(out.end(), std::make_move_iterator(taken.begin()),
             std::make_move_iterator(taken.end()));
  taken.clear();
  return Read::kData;
}

EventRing::Read EventRing::ReadFrom(std::uint64_t& seq, const RingFilter& filter, std::string& out,
                                    std::size_t max_bytes,
                                    const std::shared_ptr<RingWaiter>& waiter) {
  thread_local std::vector<FrameRef> frames;  // reused, as above
  const Read read = ReadFrom(seq, filter, frames, max_bytes, waiter);
  std::size_t bytes = 0;
  for (const FrameRef& frame : frames) bytes += frame.size;
  out.reserve(out.size() + bytes);
  for (const FrameRef& frame : frames) out.append(frame.View());
  frames.clear();
  return read;
}

std::uint64_t EventRing::End() const {
  std::lock_guard lock(mu_);
  return front_seq_ + entries_.size();
}

std::optional<RingStart> EventRing::After(std::uint64_t last_id) const {
  std::lock_guard lock(mu_);
  // Every id given out, in this run or an earlier one, is at most the later of the last one
  // and the clock (see nextID); given ids are at most the latest one seen or the floor.
  const std::uint64_t issued =
      sequenced_ ? std::max(last_id_, floor_) : std::max(last_id_, MicrosNow());
  if (last_id > issued) return std::nullopt;
  if (last_id < floor_) return RingStart{.seq = front_seq_, .reset = true};
  const auto it = std::upper_bound(entries_.begin(), entries_.end(), last_id,
                                   [](std::uint64_t id, const Entry& e) { return id < e.id; });
  return RingStart{.seq = front_seq_ + static_cast<std::uint64_t>(it - entries_.begin())};
}

std::uint64_t EventRing::CurrentJob(std::int64_t repo_id) const {
  std::lock_guard lock(mu_);
  std::optional<std::size_t> oldest;
  for (std::size_t i = entries_.size(); i-- > 0;) {
    const Entry& e = entries_[i];
    if (e.repo_id != repo_id) continue;
    if (e.Type() == kDeployStarted) return front_seq_ + i;
    oldest = i;
  }
  return front_seq_ + oldest.value_or(entries_.size());
}

std::size_t EventRing::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t EventRing::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t EventRing::LastID() const {
  std::lock_guard lock(mu_);
  return last_id_;
}

}  // namespace korvane::events
