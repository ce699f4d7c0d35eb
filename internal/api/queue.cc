/*
 * Builds the JSON replies that show the job queue and decides whether one more job fits in it.
 * Both replies read the queue store's List: the full listing narrows it to the caller's user,
 * while one repository's place is found by walking the whole list in order. Text is appended to
 * one growing string through the JSON helpers; an absent user or instance becomes null, whereas an
 * absent preview or step leaves its key out. createRepo asks QueueFull before it stores a record.
 */
#include "internal/api/queue.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/api/record_read.h"
#include "internal/api/services.h"
#include "internal/model/json.h"
#include "internal/model/time.h"

namespace korvane::api {
namespace {

void appendTextOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    model::json::AppendString(out, *text);
  } else {
    out += "null";
  }
}

void appendSince(std::string& out, const std::string& stored) {
  model::json::AppendString(out, model::FormatRFC3339(model::ParseStoredTime(stored)));
}

void appendEntry(std::string& out, const db::QueueEntry& e) {
  out += "{\"repo_id\":";
  model::json::AppendInt(out, e.repo_id);
  out += ",\"repo_url\":";
  model::json::AppendString(out, e.repo_url);
  out += ",\"user_id\":";
  appendTextOrNull(out, e.user_id);
  if (e.preview) {
    out += ",\"preview\":";
    model::json::AppendString(out, *e.preview);
  }
  out += ",\"kind\":";
  model::json::AppendString(out, e.kind);
  out += e.running ? ",\"state\":\"running\"" : ",\"state\":\"waiting\"";
  out += ",\"instance\":";
  appendTextOrNull(out, e.instance);
  out += ",\"since\":";
  appendSince(out, e.since);
  out += '}';
}

}  // namespace

Reply getQueue(const Services& services, const Call& call) {
  model::Result<std::vector<db::QueueEntry>> entries = services.queue.List(call.user);
  if (!entries) return PlainError(entries.error().message, 500);
  std::string out = "[";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i > 0) out += ',';
    appendEntry(out, (*entries)[i]);
  }
  out += ']';
  return JSONReply(out);
}

Reply getRepoQueue(const Services& services, const Call& call) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  // Another user's record is answered as a missing one, so the reply does not reveal that the id
  // exists.
  if (call.user && repo->user_id != *call.user) {
    return PlainError("failed to get repo: sql: no rows in result set", 404);
  }
  // Read without a user, because other users' waiting jobs also count towards the place.
  model::Result<std::vector<db::QueueEntry>> entries = services.queue.List();
  if (!entries) return PlainError(entries.error().message, 500);
  std::int64_t waiting = 0;
  for (const db::QueueEntry& e : *entries) {
    if (e.preview) continue;  // the repository's previews' jobs are not its own
    // Counted before the id is compared, so places start at 1: with one running job, then waiting
    // jobs for ids 4 and 7, id 7 gets 2.
    if (!e.running) ++waiting;
    if (e.repo_id != call.id) continue;
    std::string out = e.running ? "{\"state\":\"running\",\"position\":null"
                                : "{\"state\":\"waiting\",\"position\":" + std::to_string(waiting);
    out += ",\"instance\":";
    appendTextOrNull(out, e.instance);
    out += ",\"since\":";
    appendSince(out, e.since);
    // The step a job running in this process reached; absent for one running elsewhere.
    if (e.running && services.steps != nullptr) {
      if (const std::optional<std::string_view> step = services.steps->Get(call.id)) {
        out += ",\"step\":";
        model::json::AppendString(out, *step);
      }
    }
    out += '}';
    return JSONReply(out);
  }
  return JSONReply(R"({"state":"none","position":null,"instance":null,"since":null})");
}

std::optional<Reply> QueueFull(const Services& services, bool already_waiting) {
  // A limit of zero or less means no limit, and the store is then not asked.
  if (services.queue_limit <= 0 || already_waiting) return std::nullopt;
  model::Result<std::int64_t> queued = services.queue.Length();
  if (!queued) return PlainError(queued.error().message, 500);
  // With a limit of 2, one queued job lets the request through and two refuse it.
  if (*queued < services.queue_limit) return std::nullopt;
  Reply reply = PlainError("queue is full", 429);
  reply.headers.emplace_back("Retry-After", "30");
  return reply;
}

}  // namespace korvane::api
