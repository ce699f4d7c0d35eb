#include "internal/events/event.h"

#include <random>

#include <fmt/format.h>

#include "internal/model/json.h"

namespace korvane::events {

std::string randomString(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(n, '\0');
  for (char& c : out) c = kAlphabet[pick(engine)];
  return out;
}

std::string generateEventID() {
  const model::CivilTime c = model::ToCivil(model::Time::Now());
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}-{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, randomString(8));
}

Event NewEvent(EventType type, std::int64_t repo_id, Data data) {
  Event e;
  e.id = generateEventID();
  e.type = std::move(type);
  e.repo_id = repo_id;
  e.data = std::move(data);
  e.timestamp = model::Time::Now();
  return e;
}

Event NewRepoEvent(const model::Repo& repo, EventType type) {
  Data data;
  data.emplace("repo", repo);
  return NewEvent(std::move(type), repo.id, std::move(data));
}

Event NewLogEvent(std::int64_t repo_id, std::string message) {
  Data data;
  data.emplace("message", std::move(message));
  return NewEvent(EventType(kLog), repo_id, std::move(data));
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
    } else {
      model::AppendJSON(out, std::get<model::Repo>(value));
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
