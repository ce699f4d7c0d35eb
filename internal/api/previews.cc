/*
 * Serves the preview routes of a repository and the helpers that the pull request hook shares with
 * them. A handler first checks that the actions are on, then loads the repository through
 * findParent or, for a named preview, both records through findPreview, so the tenant check comes
 * before the preview is touched. The rows live behind services.previews; a write is stored first,
 * then announced on the event stream, then answered with 202. History and log requests are passed
 * to the repository's deployment handlers with the preview's key put in place of the repository
 * id.
 */
#include "internal/api/previews.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <utility>

#include "internal/api/deployments.h"
#include "internal/api/queue.h"
#include "internal/api/record_read.h"
#include "internal/api/services.h"
#include "internal/model/json.h"
#include "internal/names/preview.h"

namespace korvane::api {
namespace {

namespace json = boost::json;

constexpr std::chrono::milliseconds kEventWait{1000};

// With the actions off, the POST routes here answer with this 400, while the GET and DELETE ones
// answer 405.
Reply invalidAction() { return PlainError("Invalid action", 400); }

// Only an absent value becomes null; a text that is present but empty is still written as a
// string, so clients can tell the two apart.
void appendTextOrNull(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    model::json::AppendString(out, *text);
  } else {
    out += "null";
  }
}

// The record `call` names as the other id routes find it (another user's looks missing).
std::optional<Reply> findParent(const Services& services, const Call& call, model::Repo& out) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  // A call without a user skips this test and may reach a record of any owner. For a foreign
  // record the answer is a 404 and not a 403, which would reveal that the id exists.
  if (call.user && repo->user_id != *call.user) {
    return PlainError("failed to get repo: sql: no rows in result set", 404);
  }
  out = std::move(*repo);
  return std::nullopt;
}

// The preview {name} of the record, or the reply that says why there is none; torn-down
// ones are gone.
std::optional<Reply> findPreview(const Services& services, const Call& call, model::Repo& parent,
                                 db::Preview& out) {
  // This has to come first: the lookup below goes by repository id and name alone and knows
  // nothing of the user.
  if (std::optional<Reply> missing = findParent(services, call, parent)) return missing;
  model::Result<std::optional<db::Preview>> p = services.previews->Get(call.id, call.name);
  if (!p) return ErrorReply(p.error());
  // A preview marked deleted but not yet Gone still passes, so it can be read while its teardown
  // is pending. Callers that need one not being deleted test the status themselves, as
  // redeployPreview does.
  if (!*p || (*p)->Gone()) return PlainError("preview not found", 404);
  out = std::move(**p);
  return std::nullopt;
}

Reply previewReply(const Services& services, const db::Preview& p, unsigned status) {
  std::string out;
  AppendPreviewJSON(out, services, p);
  return JSONReply(out, status);
}

// The preview's change on /api/events and its log stream (never /events).
void announce(const Services& services, const db::Preview& p) {
  // Without a stream there is nothing to tell. The result of the push below is dropped as well,
  // because the change is already stored and a lost event must not turn the request into a
  // failure.
  if (services.stream_events == nullptr) return;
  auto event = std::make_shared<const events::Event>(
      events::NewEvent(events::EventType(kPreviewUpdated), p.Key(),
                       events::Data{{"preview", p.name}, {"status", p.status}}));
  (void)services.stream_events->Push(std::move(event), {}, kEventWait);
}

// The preview as stored now, announced, as the reply.
Reply changed(const Services& services, std::int64_t id, unsigned status) {
  // The row is read again because the caller's copy dates from before the write and would show the
  // old status. It can also have disappeared in between, which gives the 404 below.
  model::Result<std::optional<db::Preview>> now = services.previews->GetById(id);
  if (!now) return ErrorReply(now.error());
  if (!*now) return PlainError("preview not found", 404);
  announce(services, **now);
  return previewReply(services, **now, status);
}

}  // namespace

void AppendPreviewJSON(std::string& out, const Services& services, const db::Preview& p) {
  const auto time = [&](std::string_view stored) {
    model::json::AppendString(out, model::FormatRFC3339(model::ParseStoredTime(stored)));
  };
  out += "{\"name\":";
  model::json::AppendString(out, p.name);
  out += ",\"ref\":";
  model::json::AppendString(out, p.ref);
  out += ",\"commit\":";
  appendTextOrNull(out, p.commit);
  out += ",\"status\":";
  model::json::AppendString(out, p.status);
  out += ",\"image_tag\":";
  appendTextOrNull(out, p.image_tag);
  out += ",\"last_error\":";
  appendTextOrNull(out, p.last_error);
  out += ",\"url\":";
  if (p.applied == db::kPreviewAppliedRunning || p.applied == db::kPreviewAppliedScaledToZero) {
    model::json::AppendString(
        out, fmt::format("http://repo-{}-{}.{}", p.repo_id, p.name, services.previews_domain));
  } else {
    out += "null";
  }
  out += ",\"created_at\":";
  time(p.created_at);
  out += ",\"updated_at\":";
  time(p.updated_at);
  out += ",\"expires_at\":";
  // The expiry counts from touched_at, not from updated_at: touched at 1000 with a lifetime of
  // 3600 seconds, it is 4600. Parsing updated_at only supplies a Time to fill in, as its seconds
  // and nanos are both overwritten. Without a lifetime, or once the preview is deleted, the value
  // is null.
  if (services.preview_ttl.count() > 0 && p.status != model::kStatusDeleted) {
    model::Time at = model::ParseStoredTime(p.updated_at);
    at.unix_seconds = p.touched_at + services.preview_ttl.count();
    at.nanos = 0;
    model::json::AppendString(out, model::FormatRFC3339(at));
  } else {
    out += "null";
  }
  out += '}';
}

// Waiting jobs and busy previews are added up and must stay below the limit: with a limit of 10, 7
// jobs and 2 previews leave room, while 7 and 3 give the 429. A limit of zero or less means no
// limit, and the store is not asked at all.
std::optional<Reply> PreviewQueueFull(const Services& services) {
  if (services.queue_limit <= 0) return std::nullopt;
  model::Result<std::int64_t> queued = services.queue.Length();
  if (!queued) return PlainError(queued.error().message, 500);
  model::Result<std::vector<db::Preview>> live = services.previews->Live();
  if (!live) return PlainError(live.error().message, 500);
  // A deleted preview counts until it is Gone, since its teardown is still work to be done.
  // Previews in other states take no room.
  const std::int64_t previews = std::count_if(live->begin(), live->end(), [](const db::Preview& p) {
    return p.status == model::kStatusNeedToDeploy || p.status == model::kStatusDeploying ||
           (p.status == model::kStatusDeleted && !p.Gone());
  });
  if (*queued + previews < services.queue_limit) return std::nullopt;
  Reply reply = PlainError("queue is full", 429);
  reply.headers.emplace_back("Retry-After", "30");
  return reply;
}

model::Result<db::Preview> OpenPreview(const Services& services, std::int64_t repo_id,
                                       std::string name, std::string ref) {
  model::Result<std::int64_t> live = services.previews->CountLive(repo_id);
  if (!live) return std::unexpected(live.error());
  model::Result<std::optional<db::Preview>> existing = services.previews->Get(repo_id, name);
  if (!existing) return std::unexpected(existing.error());
  // A name whose earlier preview is Gone is free again.
  const bool taken = *existing && !(*existing)->Gone();
  // The limit is tested only for a new name. With 5 of 5 previews live, a new name fails here,
  // while a name in use goes on to Create, whose own error then tells the caller about the clash
  // instead of the limit.
  if (!taken && *live >= services.preview_limit) {
    return model::Fail(model::ErrorKind::kConflict, "preview limit reached");
  }
  db::Preview p{.repo_id = repo_id, .name = std::move(name), .ref = std::move(ref)};
  if (model::Status s = services.previews->Create(p, model::Time::Now()); !s) {
    return std::unexpected(s.error());
  }
  // Announced only after Create has succeeded, so no event speaks of a preview that was never
  // stored.
  announce(services, p);
  return p;
}

Reply createPreview(const Services& services, const Call& call) {
  if (!services.actions.on) return invalidAction();
  model::Repo parent;
  if (std::optional<Reply> missing = findParent(services, call, parent)) return *missing;
  if (parent.status == model::kStatusDeleted) return PlainError("repository is deleted", 409);
  boost::system::error_code ec;
  const json::value body = json::parse(call.body, ec);
  if (ec) return PlainError(fmt::format("invalid JSON body: {}", ec.message()), 400);
  const json::object* object = body.if_object();
  if (object == nullptr) return PlainError("the body must be a JSON object", 400);
  const json::value* name = object->if_contains("name");
  const json::value* ref = object->if_contains("ref");
  if (name == nullptr || !name->is_string()) return PlainError("name must be a text", 400);
  if (ref == nullptr || !ref->is_string()) return PlainError("ref must be a text", 400);
  const std::string name_text(name->as_string());
  const std::string ref_text(ref->as_string());
  if (!names::IsPreviewName(name_text)) {
    return PlainError(fmt::format("name must be a DNS label of at most {} characters "
                                  "(lower-case letters, digits and \"-\", starting with a letter)",
                                  names::kMaxPreviewName),
                      400);
  }
  if (std::optional<std::string> refused = names::PreviewRefError(ref_text)) {
    return PlainError(*refused, 400);
  }
  // The queue is looked at after the body has been checked, so a bad name or ref gets its 400 even
  // when the queue is full, and costs no counting.
  if (std::optional<Reply> full = PreviewQueueFull(services)) return *full;
  model::Result<db::Preview> made = OpenPreview(services, call.id, name_text, ref_text);
  if (!made) return ErrorReply(made.error());
  return previewReply(services, *made, 202);
}

Reply listPreviews(const Services& services, const Call& call) {
  if (!services.actions.on) return PlainError("Method not allowed", 405);
  model::Repo parent;
  if (std::optional<Reply> missing = findParent(services, call, parent)) return *missing;
  model::Result<std::vector<db::Preview>> rows = services.previews->List(call.id);
  if (!rows) return ErrorReply(rows.error());
  std::string out = "[";
  for (const db::Preview& p : *rows) {
    if (p.Gone()) continue;
    // The opening bracket is already in the text, so a length above 1 means that an entry came
    // before. Testing the length rather than the row index keeps the commas right when the first
    // rows are skipped as Gone.
    if (out.size() > 1) out += ',';
    AppendPreviewJSON(out, services, p);
  }
  out += ']';
  return JSONReply(out);
}

Reply getPreview(const Services& services, const Call& call) {
  if (!services.actions.on) return PlainError("Method not allowed", 405);
  model::Repo parent;
  db::Preview p;
  if (std::optional<Reply> missing = findPreview(services, call, parent, p)) return *missing;
  return previewReply(services, p, 200);
}

Reply deletePreview(const Services& services, const Call& call) {
  if (!services.actions.on) return PlainError("Method not allowed", 405);
  model::Repo parent;
  db::Preview p;
  if (std::optional<Reply> missing = findPreview(services, call, parent, p)) return *missing;
  // The flag inside the result is not looked at; only an error ends the call, and the reply shows
  // the row as it stands afterwards.
  model::Result<bool> down = services.previews->TearDown(p.id, std::nullopt, model::Time::Now());
  if (!down) return ErrorReply(down.error());
  return changed(services, p.id, 202);
}

Reply redeployPreview(const Services& services, const Call& call) {
  if (!services.actions.on) return invalidAction();
  model::Repo parent;
  db::Preview p;
  if (std::optional<Reply> missing = findPreview(services, call, parent, p)) return *missing;
  if (p.status == model::kStatusDeleted) return PlainError("preview is deleted", 409);
  if (parent.status == model::kStatusDeleted) return PlainError("repository is deleted", 409);
  // A preview already waiting to deploy is part of the count in PreviewQueueFull, so asking again
  // adds no work. Without this exception a limit of 1 would refuse the redeploy because of the
  // very preview it names.
  if (p.status != model::kStatusNeedToDeploy) {
    if (std::optional<Reply> full = PreviewQueueFull(services)) return *full;
  }
  model::Result<bool> asked = services.previews->Redeploy(p.id, "", model::Time::Now());
  if (!asked) return ErrorReply(asked.error());
  return changed(services, p.id, 202);
}

Reply listPreviewDeployments(const Services& services, const Call& call) {
  if (!services.actions.on) return PlainError("Method not allowed", 405);
  model::Repo parent;
  db::Preview p;
  if (std::optional<Reply> missing = findPreview(services, call, parent, p)) return *missing;
  // The preview's rows are a repository's rows under its key: the same reply, read there.
  Call keyed = call;
  keyed.id = p.Key();
  // The user may be cleared only because findPreview has already checked it against the parent.
  // Moved above that check, the request would go on without a tenant test.
  keyed.user.reset();
  return listDeploymentRows(services, keyed);
}

Reply getPreviewDeploymentLog(const Services& services, const Call& call) {
  if (!services.actions.on) return PlainError("Method not allowed", 405);
  model::Repo parent;
  db::Preview p;
  if (std::optional<Reply> missing = findPreview(services, call, parent, p)) return *missing;
  Call keyed = call;
  // Only the id and the user change in the copy; the rest of the call, with the log that was asked
  // for, reaches getDeploymentRowLog as it came.
  keyed.id = p.Key();
  keyed.user.reset();
  return getDeploymentRowLog(services, keyed);
}

// The key is written only when nothing is returned, so the caller must look at the reply before
// using it. It passes the same tenant check as the other named routes.
std::optional<Reply> PreviewStreamKey(const Services& services, const Call& call,
                                      std::int64_t& key) {
  if (!services.actions.on) return PlainError("Method not allowed", 405);
  model::Repo parent;
  db::Preview p;
  if (std::optional<Reply> missing = findPreview(services, call, parent, p)) return missing;
  key = p.Key();
  return std::nullopt;
}

}  // namespace korvane::api
