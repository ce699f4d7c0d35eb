// The repository's hook URL beside push events: pull requests drive previews. A delivery is
// told apart by its event header; one without it, or a push, is the push webhook as ever.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>

#include "internal/api/lifecycle_routes.h"
#include "internal/api/previews.h"
#include "internal/api/record_read.h"
#include "internal/api/services.h"
#include "internal/names/preview.h"

namespace korvane::api {
namespace {

namespace json = boost::json;

// The event headers of the hosts, the first present naming the event.
constexpr std::string_view kEventHeaders[] = {"X-GitHub-Event", "X-Gitea-Event", "X-Gogs-Event"};

std::optional<std::string_view> eventOf(const Call& call) {
  for (std::string_view name : kEventHeaders) {
    if (std::optional<std::string_view> event = call.Header(name)) return event;
  }
  return std::nullopt;
}

// An empty result, from a missing or an empty header, makes pullRequest skip the duplicate check,
// as there is no id to remember.
std::string_view deliveryOf(const Call& call) {
  for (std::string_view name : kDeliveryHeaders) {
    if (std::optional<std::string_view> id = call.Header(name)) return *id;
  }
  return {};
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The signature check of the push webhook, the same answers: a reply unless the body is
// signed under the repository's own secret or WEBHOOK_SECRET.
std::optional<Reply> unsigned_(const Services& services, const Call& call) {
  const config::DeployActions& actions = services.actions;
  const model::Result<std::optional<std::string>> own =
      services.hooks.Secret(call.id, actions.hook_secrets_key);
  if (!own) return ErrorReply(own.error());
  const bool shared = !actions.webhook_secret.empty();
  // With neither secret set there is nothing to check a signature against, so the hook answers as
  // if the route did not exist.
  if (!own->has_value() && !shared) return PlainError("404 page not found", 404);
  const std::string_view signature = call.Header(kSignatureHeader).value_or("");
  if (signature.empty()) return PlainError("missing signature", 401);
  // Either secret is enough: a repository with its own secret still accepts a body signed with the
  // shared one. The signature covers the body as received, so it has to be checked on call.body
  // and not on parsed JSON written out again.
  const bool by_own = own->has_value() && SignatureMatches(**own, call.body, signature);
  const bool by_shared = shared && SignatureMatches(actions.webhook_secret, call.body, signature);
  if (!by_own && !by_shared) return PlainError("invalid signature", 401);
  return std::nullopt;
}

// What a pull_request delivery says.
struct PullRequest {
  std::string action;
  std::int64_t number = 0;
  bool fork = false;  // its head lives in another repository than its base
};

// Gives nothing unless the body is a JSON object with a text "action" and a positive whole number;
// pullRequest turns that into a 400.
std::optional<PullRequest> pullRequestOf(std::string_view body) {
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  PullRequest pr;
  if (const json::value* a = o.if_contains("action"); a != nullptr && a->is_string()) {
    pr.action = std::string(a->as_string());
  } else {
    return std::nullopt;
  }
  const json::value* number = o.if_contains("number");
  const json::object* pull = nullptr;
  if (const json::value* p = o.if_contains("pull_request"); p != nullptr) pull = p->if_object();
  // The number inside "pull_request" is used only when the outer one is missing or not an integer,
  // so {"action":"opened","pull_request":{"number":12}} gives 12. An outer 0 is not replaced and
  // is refused below.
  if ((number == nullptr || !number->is_int64()) && pull != nullptr) {
    number = pull->if_contains("number");
  }
  if (number == nullptr || !number->is_int64() || number->as_int64() <= 0) return std::nullopt;
  pr.number = number->as_int64();
  // A fork: the head's repository is not the base's (or is gone).
  const auto repoName = [&](std::string_view side) -> std::optional<std::string> {
    if (pull == nullptr) return std::nullopt;
    const json::value* end = pull->if_contains(side);
    if (end == nullptr || !end->is_object()) return std::nullopt;
    const json::value* repo = end->as_object().if_contains("repo");
    if (repo == nullptr || !repo->is_object()) return std::nullopt;
    const json::value* full = repo->as_object().if_contains("full_name");
    if (full == nullptr || !full->is_string()) return std::nullopt;
    return std::string(full->as_string());
  };
  const std::optional<std::string> head = repoName("head");
  const std::optional<std::string> base = repoName("base");
  // Comparing the optionals makes a missing head differ from a known base: "fork/app" against
  // "team/app" is a fork, and so is a head whose repository is null.
  pr.fork = base && head != base;
  return pr;
}

// Turns a row that has disappeared into an ordinary kNotFound error, so pullRequest can handle it
// together with failed reads.
model::Result<db::Preview> reread(const Services& services, std::int64_t id) {
  model::Result<std::optional<db::Preview>> row = services.previews->GetById(id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return model::Fail(model::ErrorKind::kNotFound, "preview not found");
  return std::move(**row);
}

Reply pullRequest(const Services& services, const Call& call) {
  std::optional<PullRequest> pr = pullRequestOf(call.body);
  if (!pr) return PlainError("not a pull request event", 400);
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  if (repo->status == model::kStatusStopped || repo->status == model::kStatusDeleted) {
    // Deliveries that are ignored get a 200, as the host would otherwise show them as failed.
    return PlainError(fmt::format("ignored: repository is {}", repo->status), 200);
  }
  const bool opens =
      pr->action == "opened" || pr->action == "reopened" || pr->action == "synchronize";
  const bool closes = pr->action == "closed";
  if (!opens && !closes) return PlainError(fmt::format("ignored: {}", pr->action), 200);
  // Only opening actions are held back, so closing a fork's pull request still tears down a
  // preview made while forks were allowed.
  if (opens && pr->fork && !services.preview_forks) {
    return PlainError("fork previews are off", 200);
  }
  // The name follows from the number alone, so later deliveries for pull request 12 find the same
  // preview, "pr-12".
  const std::string name = names::PullRequestPreview(pr->number);
  model::Result<std::optional<db::Preview>> existing = services.previews->Get(call.id, name);
  if (!existing) return ErrorReply(existing.error());
  const bool live = *existing && !(*existing)->Gone();
  if (closes && !live) return PlainError("ignored: no preview", 200);
  // Room is needed for a new preview or a further deploy, but not for one already waiting, nor for
  // a close. This runs before the delivery is recorded, so one refused with 429 can be sent again
  // without counting as a duplicate.
  if (opens && (!live || (*existing)->status != model::kStatusNeedToDeploy)) {
    if (std::optional<Reply> full = PreviewQueueFull(services)) return *full;
  }
  // A delivery sent again (the host's retry or a replay) is carried out once.
  const std::string_view delivery = deliveryOf(call);
  if (!delivery.empty()) {
    // The id is recorded before the work is done. Each failure from here on must therefore call
    // forget before it returns, or the host's retry would be answered as a duplicate and the
    // change lost.
    model::Result<bool> first = services.hooks.FirstDelivery(call.id, delivery, nowSeconds());
    if (!first) return ErrorReply(first.error());
    if (!*first) return PlainError("duplicate delivery", 200);
  }
  const auto forget = [&] {
    if (!delivery.empty()) (void)services.hooks.ForgetDelivery(call.id, delivery);
  };
  // Starts as an error because a Result needs a value or an error; each branch below either
  // assigns it or returns.
  model::Result<db::Preview> p = std::unexpected(model::Error{});
  if (closes) {
    // A close without a live preview has returned above, so existing holds a row here.
    model::Result<bool> down =
        services.previews->TearDown((*existing)->id, "pull request closed", model::Time::Now());
    if (!down) {
      forget();
      return ErrorReply(down.error());
    }
    p = reread(services, (*existing)->id);
  } else if (live) {
    // The ref is passed along with the redeploy, so the preview follows the head of the pull
    // request, for number 12 "refs/pull/12/head".
    model::Result<bool> asked = services.previews->Redeploy(
        (*existing)->id, fmt::format("refs/pull/{}/head", pr->number), model::Time::Now());
    if (!asked) {
      forget();
      return ErrorReply(asked.error());
    }
    p = reread(services, (*existing)->id);
  } else {
    p = OpenPreview(services, call.id, name, fmt::format("refs/pull/{}/head", pr->number));
    if (!p && p.error().Is(model::ErrorKind::kConflict)) {
      // The limit holds with or without the host: answered, and not kept as seen.
      forget();
      return ErrorReply(p.error());
    }
  }
  // Catches a failed reread as well as the errors of OpenPreview other than a conflict.
  if (!p) {
    forget();
    return ErrorReply(p.error());
  }
  std::string out;
  AppendPreviewJSON(out, services, *p);
  return JSONReply(out, 202);
}

}  // namespace

Reply repoHook(const Services& services, const Call& call) {
  const std::optional<std::string_view> event = eventOf(call);
  // Pushes leave before the test of actions.on, so that setting has no say here over the push
  // webhook.
  if (!event || *event == "push") return pushHook(services, call);
  if (!services.actions.on) return PlainError("Invalid action", 400);
  // The signature is checked before the event is looked at, so a ping or an unknown event also
  // needs a valid one to get its 200.
  if (std::optional<Reply> refused = unsigned_(services, call)) return *refused;
  if (*event == "ping") return PlainError("pong", 200);
  if (*event == "pull_request") return pullRequest(services, call);
  return PlainError(fmt::format("ignored: {}", *event), 200);
}

}  // namespace korvane::api
