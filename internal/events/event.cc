#include "internal/events/event.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <span>

#include <fmt/format.h>

#include "internal/model/json.h"

namespace korvane::events {

namespace {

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

// The ID for an event made at `t`. The 14 digits are formatted once per second and thread.
std::string eventIDAt(const model::Time& t) {
  constexpr std::size_t kDigits = 14;
  thread_local std::int64_t cached_local = std::numeric_limits<std::int64_t>::min();
  thread_local std::array<char, kDigits> digits{};
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  if (local != cached_local) {
    const model::CivilTime c = model::ToCivil(t);
    fmt::format_to_n(digits.data(), digits.size(), "{:04}{:02}{:02}{:02}{:02}{:02}", c.year,
                     c.month, c.day, c.hour, c.minute, c.second);
    cached_local = local;
  }
  std::string id(kDigits + 1 + 8, '-');
  std::copy(digits.begin(), digits.end(), id.begin());
  fillRandom(std::span<char>(id).subspan(kDigits + 1));
  return id;
}

}  // namespace

std::string randomString(std::size_t n) {
  std::string out(n, '\0');
  fillRandom(out);
  return out;
}

std::string generateEventID() { return eventIDAt(model::Time::Now()); }

Event NewEvent(EventType type, std::int64_t repo_id, Data data) {
  Event e;
  // One reading of the clock for both the ID and the timestamp.
  e.timestamp = model::Time::Now();
  e.id = eventIDAt(e.timestamp);
  e.type = std::move(type);
  e.repo_id = repo_id;
  e.data = std::move(data);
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

Event NewLogEvent(std::int64_t repo_id, std::string message, std::string_view tag_key,
                  std::string_view tag) {
  Data data;
  data.emplace(std::string("message"), std::move(message));
  data.insert_or_assign(std::string(tag_key), std::string(tag));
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
