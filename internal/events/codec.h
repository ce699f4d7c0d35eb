#pragma once

// An event as a row of text fields and back, for events that travel between processes
// through a shared table.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/events/event.h"
#include "internal/model/error.h"

namespace korvane::events {

// The fields of one event as text. `data` is the payload's JSON exactly as EncodedData gives
// it; `timestamp` is in the stored time form.
struct EventRow {
  std::string event_id{};
  std::string type{};
  std::int64_t repo_id = 0;
  std::string data{};
  std::string timestamp{};

  friend bool operator==(const EventRow&, const EventRow&) = default;
};

[[nodiscard]] EventRow ToRow(const Event& event);

// Rebuilds the event of a row: texts as texts, "repo" as the record its JSON form shows
// (times with their offset), null as an absent record. The event keeps `row.data` as its
// encoded form, so what it sends is what the original sent. Error: what is malformed.
[[nodiscard]] model::Result<EventPtr> FromRow(const EventRow& row);

// The payload of a data JSON object, as FromRow reads it.
[[nodiscard]] model::Result<Data> DecodeData(std::string_view json);

}  // namespace korvane::events
