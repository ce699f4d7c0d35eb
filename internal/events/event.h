#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

// A payload value: a text or a repository record.
using Value = std::variant<std::string, model::Repo>;
// Payload; std::map keeps the keys in ascending byte order, as the JSON form needs.
using Data = std::map<std::string, Value, std::less<>>;

// A thing that happened to a repository. Read-only once published or sent: every receiver
// shares the same object through EventPtr.
struct Event {
  std::string id{};
  EventType type{};
  std::int64_t repo_id = 0;
  Data data{};
  model::Time timestamp{};
};
using EventPtr = std::shared_ptr<const Event>;

[[nodiscard]] Event NewEvent(EventType type, std::int64_t repo_id, Data data);
// Data {"repo": a copy of `repo`}, repo_id from the record.
[[nodiscard]] Event NewRepoEvent(const model::Repo& repo, EventType type);
// Type "log" with Data {"message": message}; the caller adds "stream" or "source".
[[nodiscard]] Event NewLogEvent(std::int64_t repo_id, std::string message);
// The same with the tag added: Data {"message": message, tag_key: tag}.
[[nodiscard]] Event NewLogEvent(std::int64_t repo_id, std::string message,
                                std::string_view tag_key, std::string_view tag);

// 14 digits of local time (YYYYMMDDhhmmss), "-", 8 random alphanumeric characters.
[[nodiscard]] std::string generateEventID();
// n characters drawn uniformly from [a-zA-Z0-9] by a seeded random engine.
[[nodiscard]] std::string randomString(std::size_t n);

// The compact JSON object of a payload: keys ascending, records in their JSON form.
void AppendDataJSON(std::string& out, const Data& data);
[[nodiscard]] std::string DataJSON(const Data& data);

}  // namespace korvane::events
