/*
 * Makes events, gives them their IDs and timestamps, and turns their payloads into JSON. The
 * factory functions read the clock once through stamp, then fill a Data, which keeps its few
 * entries sorted as they are inserted. That order carries straight into the JSON, so encoding
 * needs no sorting. EncodedData makes this text on demand and publishes it through an atomic
 * pointer that the event owns, so the payload must be final before the first call. Engines,
 * counters and cached date digits are held per thread, so making IDs takes no lock.
 */
#include "internal/events/event.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>

#include "internal/model/json.h"

namespace korvane::events {

namespace {

// Both ID schemes index into this text. Its length of 62 is also the base behind kSuffixValues, so
// the two must change together.
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills `out` with characters drawn uniformly from kAlphabet: each 64-bit draw of a seeded
// engine gives ten 6-bit values, and those of 62 or more are thrown away.
void fillRandom(std::span<char> out) {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::uint64_t bits = 0;
  int left = 0;
  for (char& c : out) {
    for (;;) {
      if (left == 0) {
        bits = engine();
        // Ten values use 60 of the 64 bits; the next draw overwrites the remaining four. Rejecting
        // 62 and 63 instead of taking a remainder keeps the first characters from coming up more
        // often.
        left = 10;
      }
      const auto v = static_cast<std::size_t>(bits & 63);
      bits >>= 6;
      --left;
      if (v < kAlphabet.size()) {
        c = kAlphabet[v];
        break;
      }
    }
  }
}

// Writes the 14 digits of `t`'s local time and the "-" of an ID into `out`; the digits are
// formatted once per second and thread.
void idPrefixAt(const model::Time& t, char* out) {
  constexpr std::size_t kDigits = 14;
  static_assert(EventID::kSize == kDigits + 1 + 8);
  // The minimum value stands for "nothing formatted yet", so a thread's first call fills the
  // zeroed digits before they are copied.
  thread_local std::int64_t cached_local = std::numeric_limits<std::int64_t>::min();
  thread_local std::array<char, kDigits> digits{};
  // The cache key is the shifted second, so 1710000000 at offset 3600 and 1710003600 at offset 0
  // share the same digits.
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  if (local != cached_local) {
    const model::CivilTime c = model::ToCivil(t);
    // Writes at most 14 characters and no terminator, so the array cannot overrun.
    fmt::format_to_n(digits.data(), digits.size(), "{:04}{:02}{:02}{:02}{:02}{:02}", c.year,
                     c.month, c.day, c.hour, c.minute, c.second);
    cached_local = local;
  }
  std::copy(digits.begin(), digits.end(), out);
  out[kDigits] = '-';
}

// Writes the ID for an event made at `t` into `out` (EventID::kSize characters).
void eventIDAt(const model::Time& t, char* out) {
  idPrefixAt(t, out);
  fillRandom(std::span<char>(out + EventID::kSize - 8, 8));
}

// 62^8: the values of an ID's 8 characters.
constexpr std::uint64_t kSuffixValues = 218'340'105'584'896;
constexpr std::uint64_t kMask48 = (std::uint64_t{1} << 48) - 1;
// The ID values must lie within the 48-bit range that scramble48 permutes. They fill about 78% of
// it, so the walk in nextSuffix usually ends after one or two steps.
static_assert(kSuffixValues < kMask48);

// A fixed permutation of the 48-bit values: odd multiplications and right xor-shifts, each
// invertible modulo 2^48, so that counter steps come out scattered.
std::uint64_t scramble48(std::uint64_t x) {
  // The 64-bit product may overflow harmlessly: 2^48 divides 2^64, so the mask still gives the
  // right remainder. The multiplier must stay odd, since an even one would send two inputs to the
  // same result.
  x = (x * 0x9E3779B97F4Bull) & kMask48;
  x ^= x >> 23;
  x = (x * 0xD6E8FEB86659ull) & kMask48;
  x ^= x >> 19;
  x = (x * 0x6A5D39EAE117ull) & kMask48;
  x ^= x >> 25;
  return x;
}

// This thread's next suffix value: its counter, from a random start, through scramble48
// walked until the value is below 62^8 (walking a permutation until it lands in a subset
// permutes that subset, so distinct counters give distinct values).
std::uint64_t nextSuffix() {
  // Constant-initialized, so that reading it needs no per-access initialization check.
  constexpr std::uint64_t kUnseeded = ~std::uint64_t{0};
  thread_local std::uint64_t counter = kUnseeded;
  if (counter == kUnseeded) [[unlikely]] {
    std::random_device device;
    // The remainder keeps the start below 62^8, so a seeded counter can never equal kUnseeded.
    counter = ((std::uint64_t{device()} << 32) ^ device()) % kSuffixValues;
  }
  std::uint64_t v = counter;
  counter = counter + 1 == kSuffixValues ? 0 : counter + 1;
  // The counter is itself below the limit, so the permutation's cycle must come back to an
  // accepted value and the loop ends. The step comes before the test because otherwise the bare
  // counter would be returned unscrambled.
  do {
    v = scramble48(v);
  } while (v >= kSuffixValues);
  return v;
}

// Now, for an event's timestamp and ID: one reading of the clock for both.
void stamp(Event& e) {
  e.timestamp = model::Time::Now();
  eventIDAt(e.timestamp, e.id.Chars());
}

}  // namespace

Data::Data(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) emplace(entry.first, entry.second);  // first one wins
}

Data::Data(Data&& other) noexcept
    : inline_(std::move(other.inline_)),
      spill_(std::move(other.spill_)),
      size_(other.size_),
      spilled_(other.spilled_) {
  // Moving copies size_ and spilled_ as plain values, so without this the source would still claim
  // entries it has given away.
  other.clear();
}

Data& Data::operator=(Data&& other) noexcept {
  // On self-assignment the final clear would wipe the payload.
  if (this != &other) {
    inline_ = std::move(other.inline_);
    spill_ = std::move(other.spill_);
    size_ = other.size_;
    spilled_ = other.spilled_;
    other.clear();
  }
  return *this;
}

void Data::clear() {
  for (Entry& entry : inline_) entry = Entry{};
  spill_.clear();
  size_ = 0;
  spilled_ = false;
}

// Gives the insertion position as well as a match, so callers must compare the key found there.
// With "message" and "stream" stored, "repo" gives 1 and "tag" gives 2, which equals size_.
std::size_t Data::lowerBound(std::string_view key) const {
  const Entry* first = entries();
  std::size_t at = 0;
  while (at < size_ && std::string_view(first[at].first) < key) ++at;  // a few entries at most
  return at;
}

Data::const_iterator Data::find(std::string_view key) const {
  const std::size_t at = lowerBound(key);
  return at < size_ && entries()[at].first == key ? entries() + at : end();
}

const Value& Data::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("events::Data::at: no such key");
  return it->second;
}

std::pair<Data::const_iterator, bool> Data::emplace(std::string key, Value value) {
  const std::size_t at = lowerBound(key);
  if (at < size_ && entries()[at].first == key) return {entries() + at, false};
  return {insertAt(at, std::move(key), std::move(value)), true};
}

std::pair<Data::const_iterator, bool> Data::insert_or_assign(std::string key, Value value) {
  const std::size_t at = lowerBound(key);
  if (at < size_ && entries()[at].first == key) {
    // Only the value changes; the key stays in its place, so the order holds.
    entries()[at].second = std::move(value);
    return {entries() + at, false};
  }
  return {insertAt(at, std::move(key), std::move(value)), true};
}

void Data::setLogEntries(std::string_view message, std::string_view tag_key, std::string_view tag) {
  static_assert(kInline >= 2);
  constexpr std::string_view kMessage = "message";
  auto set = [&](std::size_t at, std::string_view key, std::string_view text) {
    Entry& entry = inline_[at];
    if (entry.first != key) entry.first.assign(key);
    if (auto* value = std::get_if<std::string>(&entry.second)) {
      value->assign(text);
    } else {
      entry.second.emplace<std::string>(text);
    }
  };
  // Both entries would have the same key, so only the tag is kept. Slot 1 may still hold older
  // text, which size_ hides.
  if (tag_key == kMessage) {
    set(0, kMessage, tag);
    size_ = 1;
  } else {
    // Keeps the slots sorted: "stream" sorts after "message" and takes slot 1, while a key such as
    // "level" would take slot 0 and push the message to slot 1.
    const bool message_first = kMessage < tag_key;
    set(message_first ? 0 : 1, kMessage, message);
    set(message_first ? 1 : 0, tag_key, tag);
    size_ = 2;
  }
}

// `at` must come from lowerbound for a key that is absent, or the order and uniqueness of keys
// break. An insertion can move entries, so iterators obtained earlier must not be used afterwards.
Data::const_iterator Data::insertAt(std::size_t at, std::string&& key, Value&& value) {
  const auto pos = static_cast<std::ptrdiff_t>(at);
  if (spilled_) {
    spill_.emplace(spill_.begin() + pos, std::move(key), std::move(value));
  } else if (size_ < kInline) {
    // The ranges overlap, so the move runs from the back. Inserting "a" before a lone "message"
    // first shifts slot 0 to slot 1; at the end of the entries the range is empty.
    std::move_backward(inline_.begin() + pos, inline_.begin() + size_, inline_.begin() + size_ + 1);
    inline_[at] = Entry(std::move(key), std::move(value));
  } else {
    // The third entry moves everything into the vector, reserved up front so that it allocates
    // once. spilled_ is set only after the vector is filled, because entries() switches storage on
    // it.
    spill_.reserve(size_ + 1);
    for (Entry& entry : inline_) spill_.push_back(std::exchange(entry, Entry{}));
    spill_.emplace(spill_.begin() + pos, std::move(key), std::move(value));
    spilled_ = true;
  }
  ++size_;
  return entries() + at;
}

Event::Event(const Event& other)
    : id(other.id),
      type(other.type),
      repo_id(other.repo_id),
      data(other.data),
      timestamp(other.timestamp) {}

Event::Event(Event&& other) noexcept
    : id(other.id),
      type(std::move(other.type)),
      repo_id(other.repo_id),
      data(std::move(other.data)),
      timestamp(other.timestamp) {}

Event& Event::operator=(const Event& other) {
  // The copy is completed in a temporary first, so if copying throws, this event is unchanged.
  if (this != &other) *this = Event(other);
  return *this;
}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    id = other.id;
    type = std::move(other.type);
    repo_id = other.repo_id;
    data = std::move(other.data);
    timestamp = other.timestamp;
    // The old bytes describe the replaced payload. References that EncodedData returned earlier
    // end here.
    delete encoded_data_.exchange(nullptr, std::memory_order_acq_rel);
  }
  return *this;
}

Event::~Event() { delete encoded_data_.load(std::memory_order_acquire); }

const std::string& Event::EncodedData() const {
  if (const std::string* done = encoded_data_.load(std::memory_order_acquire)) return *done;
  // Threads that meet here at once each encode; the first to store wins, the others drop
  // theirs. That is rare, and it keeps the readers free of any lock.
  auto mine = std::make_unique<const std::string>(DataJSON(data));
  const std::string* expected = nullptr;
  // Release makes the finished text visible to threads that load the pointer. On failure
  // `expected` receives the winner's pointer, and acquire makes that text readable.
  if (encoded_data_.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    return *mine.release();
  }
  return *expected;
}

void Event::PresetEncodedData(std::string encoded) {
  auto mine = std::make_unique<const std::string>(std::move(encoded));
  const std::string* expected = nullptr;
  // If a form already exists, the exchange fails and `mine` frees the new text. Replacing the old
  // one would invalidate references already handed out.
  if (encoded_data_.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    (void)mine.release();
  }
}

bool Event::HasEncodedData() const {
  return encoded_data_.load(std::memory_order_acquire) != nullptr;
}

std::string randomString(std::size_t n) {
  std::string out(n, '\0');
  fillRandom(out);
  return out;
}

void NextSequencedEventID(const model::Time& t, EventID& id) {
  char* out = id.Chars();
  idPrefixAt(t, out);
  std::uint64_t v = nextSuffix();
  // Writes the value in base 62 from the last character backwards. 63 gives "aaaaaabb". Values
  // below 62^8 fit in eight digits, so distinct values give distinct texts.
  for (std::size_t i = EventID::kSize; i > EventID::kSize - 8; --i) {
    out[i - 1] = kAlphabet[v % kAlphabet.size()];
    v /= kAlphabet.size();
  }
}

std::string generateEventID() {
  std::string id(EventID::kSize, '\0');
  eventIDAt(model::Time::Now(), id.data());
  return id;
}

Event NewEvent(EventType type, std::int64_t repo_id, Data data) {
  Event e;
  stamp(e);
  e.type = std::move(type);
  e.repo_id = repo_id;
  e.data = std::move(data);
  return e;
}

Event NewRepoEvent(const model::Repo& repo, EventType type) {
  Data data;
  // Takes its own copy, so later changes to the caller's record do not reach the event.
  data.emplace("repo", std::make_shared<const model::Repo>(repo));
  return NewEvent(std::move(type), repo.id, std::move(data));
}

Event NewLogEvent(std::int64_t repo_id, std::string message) {
  Data data;
  data.emplace("message", std::move(message));
  return NewEvent(EventType(kLog), repo_id, std::move(data));
}

Event NewLogEvent(std::int64_t repo_id, std::string message, std::string_view tag_key,
                  std::string_view tag) {
  Data data;
  data.emplace(std::string("message"), std::move(message));
  // With tag_key "message" the tag replaces the message, matching setLogEntries; emplace would
  // drop the tag instead.
  data.insert_or_assign(std::string(tag_key), std::string(tag));
  return NewEvent(EventType(kLog), repo_id, std::move(data));
}

EventPtr MakeLogEvent(std::int64_t repo_id, std::string_view message, std::string_view tag_key,
                      std::string_view tag) {
  auto e = std::make_shared<Event>();
  stamp(*e);
  e->type = kLog;
  e->repo_id = repo_id;
  e->data.setLogEntries(message, tag_key, tag);
  return e;
}

void AppendDataJSON(std::string& out, const Data& data) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : data) {
    if (!first) out += ',';
    first = false;
    model::json::AppendString(out, key);
    out += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      model::json::AppendString(out, *text);
    } else if (const RepoRef& repo = std::get<RepoRef>(value)) {
      model::AppendJSON(out, *repo);
    } else {
      out += "null";
    }
  }
  out += '}';
}

std::string DataJSON(const Data& data) {
  std::string out;
  AppendDataJSON(out, data);
  return out;
}

}  // namespace korvane::events
