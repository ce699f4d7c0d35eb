#pragma once

// What the SQLite and PostgreSQL bodies of the notification store share: the selected
// columns of a subscription and of a delivery, and reading them from a row through either
// backend's cells.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/records.h"
#include "internal/model/error.h"

namespace korvane::db::rows {

// The subscription's columns, in the order ScanSubscription reads them.
inline constexpr std::string_view kSubscriptionColumns =
    "s.id, s.repo_id, s.url, s.events, s.format, s.secret";
inline constexpr int kSubscriptionColumnCount = 6;

// The delivery's columns, in the order ScanDelivery reads them.
inline constexpr std::string_view kDeliveryColumns =
    "o.id, o.subscription_id, o.delivery_id, o.event, o.repo_id, o.repo_url, o.user_id, "
    "o.status, o.image_tag, o.deployment_number, o.deployment_kind, o.deployment_state, "
    "o.deployment_error, o.event_time, o.written_at, o.state, o.attempts, o.next_attempt_at, "
    "o.last_attempt_at, o.status_code, o.answer";
inline constexpr int kDeliveryColumnCount = 21;

// The stored events column: the names between commas (",a,b,").
[[nodiscard]] inline std::string EventsColumn(const std::vector<std::string>& events) {
  std::string out = ",";
  for (const std::string& e : events) out += e + ",";
  return out;
}
[[nodiscard]] inline std::vector<std::string> EventsOf(std::string_view column) {
  std::vector<std::string> out;
  while (!column.empty()) {
    const std::size_t comma = column.find(',');
    if (comma != 0) out.emplace_back(column.substr(0, comma));
    if (comma == std::string_view::npos) break;
    column.remove_prefix(comma + 1);
  }
  return out;
}

// `Cells` reads column i of the current row: Text(i) and Int(i) give
// Result<std::optional<...>> (empty for NULL).
template <typename Cells>
[[nodiscard]] model::Result<Subscription> ScanSubscription(const Cells& c, int at) {
  Subscription s;
  auto id = c.Int(at);
  auto repo = c.Int(at + 1);
  auto url = c.Text(at + 2);
  auto events = c.Text(at + 3);
  auto format = c.Text(at + 4);
  auto secret = c.Text(at + 5);
  for (const model::Error* e : {id ? nullptr : &id.error(), repo ? nullptr : &repo.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  for (const auto* t : {&url, &events, &format, &secret}) {
    if (!*t) return std::unexpected(t->error());
  }
  s.id = id->value_or(0);
  s.repo_id = *repo;
  s.url = url->value_or("");
  s.events = EventsOf(events->value_or(""));
  s.format = format->value_or("");
  s.secret = secret->value_or("");
  return s;
}

template <typename Cells>
[[nodiscard]] model::Result<Delivery> ScanDelivery(const Cells& c, int at) {
  Delivery d;
  std::optional<model::Error> failed;
  auto text = [&](int i, std::optional<std::string>& out) {
    auto v = c.Text(at + i);
    if (!v) {
      if (!failed) failed = v.error();
      return;
    }
    out = std::move(*v);
  };
  auto number = [&](int i, std::optional<std::int64_t>& out) {
    auto v = c.Int(at + i);
    if (!v) {
      if (!failed) failed = v.error();
      return;
    }
    out = *v;
  };
  std::optional<std::int64_t> id, subscription, repo, written, attempts, next;
  std::optional<std::string> delivery_id, event, url, user, status, event_time, state;
  number(0, id);
  number(1, subscription);
  text(2, delivery_id);
  text(3, event);
  number(4, repo);
  text(5, url);
  text(6, user);
  text(7, status);
  text(8, d.image_tag);
  number(9, d.deployment_number);
  text(10, d.deployment_kind);
  text(11, d.deployment_state);
  text(12, d.deployment_error);
  text(13, event_time);
  number(14, written);
  text(15, state);
  number(16, attempts);
  number(17, next);
  number(18, d.last_attempt_at);
  number(19, d.status_code);
  text(20, d.answer);
  if (failed) return std::unexpected(*failed);
  d.id = id.value_or(0);
  d.subscription_id = subscription.value_or(0);
  d.delivery_id = delivery_id.value_or("");
  d.event = event.value_or("");
  d.repo_id = repo.value_or(0);
  d.repo_url = url.value_or("");
  d.user_id = user.value_or("");
  d.status = status.value_or("");
  d.event_time = event_time.value_or("");
  d.written_at = written.value_or(0);
  d.state = state.value_or("");
  d.attempts = attempts.value_or(0);
  d.next_attempt_at = next.value_or(0);
  return d;
}

}  // namespace korvane::db::rows
