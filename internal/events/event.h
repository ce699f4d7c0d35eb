#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/model/repo.h"
#include "internal/model/time.h"

namespace korvane::events {

using EventType = std::string;
inline constexpr std::string_view kRepoCreated = "repo_created";
inline constexpr std::string_view kRepoUpdated = "repo_updated";
inline constexpr std::string_view kRepoDeleted = "repo_deleted";
inline constexpr std::string_view kDeployStarted = "deploy_started";
inline constexpr std::string_view kDeploySuccess = "deploy_success";
inline constexpr std::string_view kDeployError = "deploy_error";
inline constexpr std::string_view kLog = "log";
// An app's environment variables changed: Data {"names": the names, comma-separated}, never a
// value. On /api/events and the log streams only, never on the bus (so not on /events).
inline constexpr std::string_view kEnvUpdated = "env_updated";
// A change of an app's settings (PATCH /api/repos/{id}/settings, POST .../scale), with the
// record as its data: on /api/events and the repository's log stream, never on /events.
inline constexpr std::string_view kSettingsUpdated = "settings_updated";

// Whether the bus's own stream (/events) carries events of `type`: the three record events.
[[nodiscard]] inline bool OnBusStream(std::string_view type) {
  return type == kRepoCreated || type == kRepoUpdated || type == kRepoDeleted;
}

// The event types a notification subscription may name (besides "*" for all of them): every
// type the service publishes but "log". A new type becomes subscribable with its line here.
// clang-format off
inline constexpr std::string_view kNotifiableEvents[] = {
    kRepoCreated,
    kRepoUpdated,
    kRepoDeleted,
    kDeployStarted,
    kDeploySuccess,
    kDeployError,
};
// clang-format on

// A repository record inside an event: a copy made when the event was made, never changed
// afterwards, so events and their copies may share it.
using RepoRef = std::shared_ptr<const model::Repo>;
// A payload value: a text or a repository record.
using Value = std::variant<std::string, RepoRef>;

struct Event;
using EventPtr = std::shared_ptr<const Event>;
class LineEventMaker;

// Payload: text keys to values, kept sorted by key in ascending byte order (the order of the
// JSON form). Flat: up to kInline entries live inside the object itself, more in one vector.
// Events carry one to two keys, so a lookup is a comparison or two and making one allocates
// nothing beyond the texts.
class Data {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = const Entry*;
  static constexpr std::size_t kInline = 2;

  Data() = default;
  // Of a repeated key the first entry counts, as for a map.
  Data(std::initializer_list<Entry> entries);
  Data(const Data& other) = default;
  Data& operator=(const Data& other) = default;
  // A moved-from payload is empty.
  Data(Data&& other) noexcept;
  Data& operator=(Data&& other) noexcept;
  ~Data() = default;

  [[nodiscard]] const_iterator begin() const { return entries(); }
  [[nodiscard]] const_iterator end() const { return entries() + size_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  // end() when `key` is absent.
  [[nodiscard]] const_iterator find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != end(); }
  // The value under `key`, which must be present (std::out_of_range otherwise, as for a map).
  [[nodiscard]] const Value& at(std::string_view key) const;
  // Adds `key` with `value` unless the key is present; true when added.
  std::pair<const_iterator, bool> emplace(std::string key, Value value);
  // Adds `key`, or replaces its value; true when added.
  std::pair<const_iterator, bool> insert_or_assign(std::string key, Value value);

 private:
  [[nodiscard]] const Entry* entries() const { return spilled_ ? spill_.data() : inline_.data(); }
  [[nodiscard]] Entry* entries() { return spilled_ ? spill_.data() : inline_.data(); }
  // Where `key` is or would go.
  [[nodiscard]] std::size_t lowerBound(std::string_view key) const;
  friend EventPtr MakeLogEvent(std::int64_t, std::string_view, std::string_view, std::string_view);
  friend class LineEventMaker;
  // Makes the entries {"message": message, tag_key: tag} in key order in the inline slots (the
  // tag alone when tag_key is "message", as insert_or_assign would have it), reusing the
  // slots' text buffers. Only on a payload that never spilled.
  void setLogEntries(std::string_view message, std::string_view tag_key, std::string_view tag);
  // Puts a new entry at position `at`, moving the later ones up.
  const_iterator insertAt(std::size_t at, std::string&& key, Value&& value);
  void clear();

  std::array<Entry, kInline> inline_{};  // entries [0, size_) while not spilled_
  std::vector<Entry> spill_{};           // every entry once there were more than kInline
  std::uint32_t size_ = 0;
  bool spilled_ = false;
};

// An event ID: 14 digits of local time (YYYYMMDDhhmmss), "-", 8 alphanumeric characters.
// Held inline; all-zero bytes until set.
class EventID {
 public:
  static constexpr std::size_t kSize = 23;

  [[nodiscard]] std::string_view View() const { return {chars_.data(), chars_.size()}; }
  operator std::string_view() const { return View(); }  // NOLINT: reads as text
  [[nodiscard]] std::string String() const { return std::string(View()); }
  [[nodiscard]] char* Chars() { return chars_.data(); }
  friend bool operator==(const EventID&, const EventID&) = default;
  friend bool operator==(const EventID& a, std::string_view b) { return a.View() == b; }

 private:
  std::array<char, kSize> chars_{};
};

// A thing that happened to a repository. Read-only once published or sent: every receiver
// shares the same object through EventPtr.
struct Event {
  EventID id{};
  EventType type{};
  std::int64_t repo_id = 0;
  Data data{};
  model::Time timestamp{};

  Event() = default;
  // Copies and moves take the fields; the encoded form is made again by the new object.
  Event(const Event& other);
  Event(Event&& other) noexcept;
  Event& operator=(const Event& other);
  Event& operator=(Event&& other) noexcept;
  ~Event();

  // The compact JSON of `data` (as DataJSON gives it), made on the first call and kept for
  // the event's lifetime: a published event is encoded once, however many streams send it.
  // Thread-safe. Call only once `data` is final (the event is shared or about to be).
  [[nodiscard]] const std::string& EncodedData() const;
  // Sets the encoded form to `encoded`, the bytes another process made of this payload, so
  // that this copy's frames match the original's byte for byte. Call before the event is
  // shared; no effect once an encoded form exists.
  void PresetEncodedData(std::string encoded);
  // Whether the encoded form exists (made or preset).
  [[nodiscard]] bool HasEncodedData() const;

 private:
  friend class LineEventMaker;  // reuses recycled events
  mutable std::atomic<const std::string*> encoded_data_{nullptr};
};

[[nodiscard]] Event NewEvent(EventType type, std::int64_t repo_id, Data data);
// Data {"repo": a copy of `repo`}, repo_id from the record.
[[nodiscard]] Event NewRepoEvent(const model::Repo& repo, EventType type);
// Type "log" with Data {"message": message}; the caller adds "stream" or "source".
[[nodiscard]] Event NewLogEvent(std::int64_t repo_id, std::string message);
// The same with the tag added: Data {"message": message, tag_key: tag}.
[[nodiscard]] Event NewLogEvent(std::int64_t repo_id, std::string message, std::string_view tag_key,
                                std::string_view tag);
// The shared form of the last one, made in place: one allocation for the event and its Data,
// one for a message longer than a short text.
[[nodiscard]] EventPtr MakeLogEvent(std::int64_t repo_id, std::string_view message,
                                    std::string_view tag_key, std::string_view tag);

// 14 digits of local time (YYYYMMDDhhmmss), "-", 8 random alphanumeric characters.
[[nodiscard]] std::string generateEventID();
// Writes into `id` the ID of an event made at `t`, in generateEventID's form, its 8 characters
// the next of this thread's sequence: a random start, then each ID a counter's step through a
// fixed permutation of the 62^8 values. So one thread never repeats an ID (before 62^8 of
// them), and two threads or processes repeat one only where their counters' stretches, from
// random starts, meet; cheaper than 8 random draws.
void NextSequencedEventID(const model::Time& t, EventID& id);
// n characters drawn uniformly from [a-zA-Z0-9] by a seeded random engine.
[[nodiscard]] std::string randomString(std::size_t n);

// The compact JSON object of a payload: keys ascending, records in their JSON form.
void AppendDataJSON(std::string& out, const Data& data);
[[nodiscard]] std::string DataJSON(const Data& data);

}  // namespace korvane::events
