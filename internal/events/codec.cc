/*
 * Turns an event into a row of text fields and rebuilds an event from such a row. On the way back,
 * FromRow checks the id, DecodeData parses the payload, and each JSON object in it is read as a
 * repo record. The first problem met ends the decoding, and its error is handed up unchanged
 * through the model::Result values. The functions share no state.
 */
#include "internal/events/codec.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <utility>

namespace korvane::events {
namespace {

namespace json = boost::json;

// A missing key and a value of another type give the same error, while an empty text is accepted.
// The text is copied, so it outlives the parsed JSON.
model::Result<std::string> textField(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) {
    return model::Fail(fmt::format("repo field {} is not a text", key));
  }
  return std::string(v->get_string());
}

// Null and missing differ: {"image_tag": null} succeeds with an empty optional, whereas {} falls
// through to textField and fails.
model::Result<std::optional<std::string>> optionalTextField(const json::object& object,
                                                            std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v != nullptr && v->is_null()) return std::optional<std::string>();
  model::Result<std::string> text = textField(object, key);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

model::Result<model::Time> timeField(const json::object& object, std::string_view key) {
  model::Result<std::string> text = textField(object, key);
  if (!text) return std::unexpected(text.error());
  return model::ParseStoredTime(*text);  // the RFC 3339 form is one of the stored forms
}

// Every field read here must be present, and only image_tag and last_error may be null. Other keys
// in the object are ignored.
model::Result<model::Repo> repoFromJSON(const json::object& object) {
  model::Repo repo;
  const json::value* id = object.if_contains("id");
  // Boost.JSON stores an integer as int64 only if it fits: 7 passes, while 7.0 (a double) and
  // 9223372036854775808 (a uint64) are refused.
  if (id == nullptr || !id->is_int64()) return model::Fail("repo field id is not an integer");
  repo.id = id->get_int64();
  // The two arrays are matched by position, so a new field needs its pointer and its key at the
  // same index. The loop takes its length from `texts`.
  std::string* texts[] = {&repo.repo_url, &repo.status, &repo.user_id, &repo.type};
  const std::string_view text_keys[] = {"repo_url", "status", "user_id", "type"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    model::Result<std::string> text = textField(object, text_keys[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  model::Result<std::optional<std::string>> image_tag = optionalTextField(object, "image_tag");
  if (!image_tag) return std::unexpected(image_tag.error());
  repo.image_tag = std::move(*image_tag);
  model::Result<std::optional<std::string>> last_error = optionalTextField(object, "last_error");
  if (!last_error) return std::unexpected(last_error.error());
  repo.last_error = std::move(*last_error);
  model::Result<model::Time> created_at = timeField(object, "created_at");
  if (!created_at) return std::unexpected(created_at.error());
  repo.created_at = *created_at;
  model::Result<model::Time> updated_at = timeField(object, "updated_at");
  if (!updated_at) return std::unexpected(updated_at.error());
  repo.updated_at = *updated_at;
  return repo;
}

}  // namespace

// The initializers must stay in the order in which EventRow declares its fields, as C++ requires.
EventRow ToRow(const Event& event) {
  return EventRow{.event_id = event.id.String(),
                  .type = event.type,
                  .repo_id = event.repo_id,
                  // Not kept with the event when it has none yet: a pipeline line lives on
                  // in the job log, which would then hold its bytes twice.
                  .data = event.HasEncodedData() ? event.EncodedData() : DataJSON(event.data),
                  .timestamp = model::FormatStored(event.timestamp)};
}

model::Result<Data> DecodeData(std::string_view text) {
  // With an error_code passed in, malformed text is reported through `ec` instead of an exception.
  boost::system::error_code ec;
  const json::value parsed = json::parse(text, ec);
  if (ec) return model::Fail(fmt::format("event data is not JSON: {}", ec.message()));
  if (!parsed.is_object()) return model::Fail("event data is not a JSON object");
  Data data;
  // The JSON type alone decides how a value is read, whatever its key: a string becomes a text,
  // null an empty RepoRef, an object a repo record. A number, boolean or array fails the whole
  // payload.
  for (const json::key_value_pair& entry : parsed.get_object()) {
    std::string key(entry.key());
    const json::value& value = entry.value();
    if (value.is_string()) {
      data.insert_or_assign(std::move(key), std::string(value.get_string()));
    } else if (value.is_null()) {
      data.insert_or_assign(std::move(key), RepoRef());
    } else if (value.is_object()) {
      model::Result<model::Repo> repo = repoFromJSON(value.get_object());
      if (!repo) return std::unexpected(repo.error());
      data.insert_or_assign(std::move(key), std::make_shared<const model::Repo>(std::move(*repo)));
    } else {
      return model::Fail(fmt::format("event data key {} holds neither a text nor a record", key));
    }
  }
  return data;
}

model::Result<EventPtr> FromRow(const EventRow& row) {
  // The copy below writes as many characters as the row's id has into the event's id, so the
  // length must match exactly before it runs.
  if (row.event_id.size() != EventID::kSize) {
    return model::Fail(
        fmt::format("event id \"{}\" is not {} characters", row.event_id, EventID::kSize));
  }
  model::Result<Data> data = DecodeData(row.data);
  if (!data) return std::unexpected(data.error());
  // Built as a non-const Event so that its fields can be filled in; the conversion to EventPtr on
  // return makes it read-only for its holders.
  auto event = std::make_shared<Event>();
  std::copy(row.event_id.begin(), row.event_id.end(), event->id.Chars());
  event->type = row.type;
  event->repo_id = row.repo_id;
  event->data = std::move(*data);
  event->timestamp = model::ParseStoredTime(row.timestamp);
  // Keeps the received text, so a later ToRow of this event reuses it instead of encoding the
  // payload again.
  event->PresetEncodedData(row.data);
  return EventPtr(std::move(event));
}

}  // namespace korvane::events
