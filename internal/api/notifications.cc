#include "internal/api/notifications.h"

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/record_read.h"
#include "internal/db/hook_secrets.h"
#include "internal/model/json.h"
#include "internal/model/time.h"
#include "internal/notify/message.h"

namespace korvane::api {
namespace {

namespace json = boost::json;
using model::json::AppendString;

struct Request {
  std::string url{};
  std::vector<std::string> events{};
  std::string format{notify::kFormatJSON};
};

// The body's fields; an error naming what is wrong.
model::Result<Request> decode(std::string_view body) {
  json::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return model::Fail("Invalid JSON");
  const json::object& o = v.get_object();
  Request r;
  const json::value* url = o.if_contains("url");
  if (url == nullptr || !url->is_string()) return model::Fail("url is required");
  r.url = std::string(url->get_string());
  if (const json::value* events = o.if_contains("events");
      events != nullptr && !events->is_null()) {
    if (!events->is_array()) return model::Fail("events must be an array of event names");
    for (const json::value& e : events->get_array()) {
      if (!e.is_string()) return model::Fail("events must be an array of event names");
      r.events.emplace_back(e.get_string());
    }
  }
  if (const json::value* format = o.if_contains("format");
      format != nullptr && !format->is_null()) {
    if (!format->is_string() || (format->get_string() != notify::kFormatJSON &&
                                 format->get_string() != notify::kFormatSlack)) {
      return model::Fail("format must be \"json\" or \"slack\"");
    }
    r.format = std::string(format->get_string());
  }
  return r;
}

void appendSubscription(std::string& out, const db::Subscription& s, const std::string* secret) {
  out += "{\"id\":" + std::to_string(s.id) + ",\"url\":";
  AppendString(out, s.url);
  out += ",\"events\":[";
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    if (i > 0) out += ",";
    AppendString(out, s.events[i]);
  }
  out += "],\"format\":";
  AppendString(out, s.format);
  if (secret != nullptr) {
    out += ",\"secret\":";
    AppendString(out, *secret);
  }
  out += "}";
}

void appendTime(std::string& out, std::optional<std::int64_t> ms) {
  if (!ms) {
    out += "null";
    return;
  }
  model::Time t = model::Time::Now();
  t.unix_seconds = *ms / 1000;
  t.nanos = static_cast<std::int32_t>(*ms % 1000) * 1'000'000;
  t.offset_seconds = 0;
  AppendString(out, model::FormatRFC3339(t));
}

void appendDelivery(std::string& out, const db::Delivery& d) {
  out += "{\"id\":";
  AppendString(out, d.delivery_id);
  out += ",\"event\":";
  AppendString(out, d.event);
  out += ",\"timestamp\":";
  AppendString(out, d.event_time);
  out += ",\"state\":";
  AppendString(out, d.state);
  out += ",\"attempts\":" + std::to_string(d.attempts) + ",\"status_code\":";
  out += d.status_code ? std::to_string(*d.status_code) : "null";
  out += ",\"last_attempt_at\":";
  appendTime(out, d.last_attempt_at);
  out += ",\"next_attempt_at\":";
  appendTime(out,
             d.state == db::kDeliveryPending ? std::optional(d.next_attempt_at) : std::nullopt);
  out += ",\"answer\":";
  if (d.answer) {
    AppendString(out, *d.answer);
  } else {
    out += "null";
  }
  out += "}";
}

// The record of the path, kept to the caller's; a reply when there is none.
std::optional<Reply> findRecord(const Services& services, const Call& call) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  if (call.user && repo->user_id != *call.user) {
    return PlainError("failed to get repo: sql: no rows in result set", 404);
  }
  return std::nullopt;
}

Reply notFound() { return PlainError("notification not found", 404); }

}  // namespace

Reply createNotification(const Services& services, const Call& call) {
  if (std::optional<Reply> missing = findRecord(services, call)) return *missing;
  model::Result<Request> request = decode(call.body);
  if (!request) return PlainError(request.error().message, 400);
  model::Result<std::vector<std::string>> events = notify::CheckEvents(request->events);
  if (!events) return PlainError(events.error().message, 400);
  // May resolve the URL's host: this handler runs on the blocking pool.
  if (std::optional<std::string> refused =
          notify::CheckURL(request->url, services.url_policy.AllowsPrivateHosts())) {
    return PlainError(*refused, 400);
  }
  model::Result<std::string> secret = db::NewHookSecret();
  if (!secret) return ErrorReply(secret.error());
  model::Result<std::string> sealed =
      db::SealHookSecret(*secret, services.actions.hook_secrets_key, call.id);
  if (!sealed) return ErrorReply(sealed.error());
  db::Subscription s{.repo_id = call.id,
                     .url = std::move(request->url),
                     .events = std::move(*events),
                     .format = std::move(request->format),
                     .secret = std::move(*sealed)};
  if (model::Status stored = services.notifications->Subscribe(s); !stored) {
    return ErrorReply(stored.error());
  }
  std::string out;
  appendSubscription(out, s, &*secret);
  Reply reply = JSONReply(out, 201);
  reply.headers.emplace_back("Cache-Control", "no-store");  // a secret: kept by no cache
  return reply;
}

Reply listNotifications(const Services& services, const Call& call) {
  if (std::optional<Reply> missing = findRecord(services, call)) return *missing;
  model::Result<std::vector<db::Subscription>> listed = services.notifications->List(call.id);
  if (!listed) return ErrorReply(listed.error());
  std::string out = "[";
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if (i > 0) out += ",";
    appendSubscription(out, (*listed)[i], nullptr);
  }
  out += "]";
  return JSONReply(out);
}

Reply deleteNotification(const Services& services, const Call& call) {
  if (std::optional<Reply> missing = findRecord(services, call)) return *missing;
  if (call.latest) return notFound();
  model::Result<bool> removed = services.notifications->Unsubscribe(call.id, call.number);
  if (!removed) return ErrorReply(removed.error());
  if (!*removed) return notFound();
  return Reply{.status = 204};
}

Reply listNotificationDeliveries(const Services& services, const Call& call) {
  if (std::optional<Reply> missing = findRecord(services, call)) return *missing;
  if (call.latest) return notFound();
  model::Result<std::optional<db::Subscription>> found =
      services.notifications->Get(call.id, call.number);
  if (!found) return ErrorReply(found.error());
  if (!*found) return notFound();
  model::Result<std::vector<db::Delivery>> deliveries =
      services.notifications->Deliveries(call.number, db::kDeliveriesShown);
  if (!deliveries) return ErrorReply(deliveries.error());
  std::string out = "[";
  for (std::size_t i = 0; i < deliveries->size(); ++i) {
    if (i > 0) out += ",";
    appendDelivery(out, (*deliveries)[i]);
  }
  out += "]";
  return JSONReply(out);
}

}  // namespace korvane::api
