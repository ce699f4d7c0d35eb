/*
 * Serves the per-repository actions that queue a deployment again (redeploy, signed push,
 * rollback) and the ones that show or replace a push secret. Each handler looks at
 * `services.actions.on` first and does its writes last, so a refused call queues nothing. Queuing
 * takes two steps in a fixed order: the request is stored, then the record is marked, so that a
 * running job can find the request at its end. The record is then read again, published on the bus
 * and sent as the reply. pushHook differs in that it proves the signature before it reads the
 * record.
 */
#include "internal/api/lifecycle_routes.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/api/queue.h"
#include "internal/api/record_read.h"
#include "internal/config/deploy_actions.h"
#include "internal/db/store.h"
#include "internal/model/json.h"
#include "internal/model/repo.h"

namespace korvane::api {
namespace {

// The router answers an unknown POST action with the same text and status, so a handler reached
// with the setting off looks like a route that does not exist.
Reply invalidAction() { return PlainError("Invalid action", 400); }

// A deleted record stays deleted: nothing brings its app back.
Reply deletedRecord() { return PlainError("repository is deleted", 409); }

// -1 keeps a character that is no hex digit apart from the digit 0: 'a' and 'A' give 10, 'g' gives
// -1.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The record `call` names, or the reply that says why there is none (the texts of the other
// id routes; another user's record looks missing).
std::optional<Reply> findRecord(const Services& services, const Call& call, model::Repo& out) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  // A call with no user bound to it skips this check and may name anyone's record.
  if (call.user && repo->user_id != *call.user) {
    return PlainError("failed to get repo: sql: no rows in result set", 404);
  }
  out = std::move(*repo);
  return std::nullopt;
}

// The published "repo_updated" and the reply with the record as it now is.
Reply updated(const Services& services, const Call& call, unsigned status) {
  // Read after the writes, so the event and the reply carry the stored status, not the copy the
  // handler checked earlier.
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  services.bus->Publish(std::make_shared<const events::Event>(
      events::NewRepoEvent(*repo, std::string(events::kRepoUpdated))));
  return JSONReply(model::ToJSON(*repo), status);
}

// Stores the request, marks the record (unless a job is running, which finds the request at
// its end), publishes "repo_updated" and answers with the record as it now is.
Reply request(const Services& services, const Call& call, const db::DeployRequest& req,
              unsigned status) {
  // Stored before the mark: a job that sees the marked record must already find the request. When
  // this fails the record is left unmarked.
  if (model::Status put = services.requests.Put(call.id, req); !put) {
    return ErrorReply(put.error());
  }
  const db::Notice notice{.event = events::kRepoUpdated};
  // Only an error ends the call here. False means that a job is running, and the reply is then the
  // record with its status unchanged.
  if (model::Result<bool> marked = services.requests.MarkNeedToDeploy(call.id, &notice); !marked) {
    return ErrorReply(marked.error());
  }
  return updated(services, call, status);
}

// The states a push must not change. pushHook asks twice: before it stores anything, and again
// when the mark did not take.
bool halted(std::string_view status) {
  return status == model::kStatusStopped || status == model::kStatusDeleted;
}

// A 200, so the sender sees the delivery as taken although the app stays as it is.
Reply ignored(std::string_view status) {
  return PlainError(fmt::format("ignored: repository is {}", status), 200);
}

// {"url_path", "secret"} of a repository's push webhook.
Reply hookReply(std::int64_t id, std::string_view secret) {
  std::string out = "{\"url_path\":";
  // A path without a host, which the client has to put in front: id 7 gives
  // "/api/repos/7/hooks/push".
  model::json::AppendString(out, fmt::format("/api/repos/{}/hooks/push", id));
  out += ",\"secret\":";
  model::json::AppendString(out, secret);
  out += '}';
  Reply reply = JSONReply(out, 200);
  reply.headers.emplace_back("Cache-Control", "no-store");  // a secret: kept by no cache
  return reply;
}

// The delivery's id: the first of kDeliveryHeaders the request has (empty when none).
std::string_view deliveryOf(const Call& call) {
  // With several of these headers present, the order of the array decides. The result is a view,
  // so it must not outlive the request's headers.
  for (std::string_view name : kDeliveryHeaders) {
    if (std::optional<std::string_view> id = call.Header(name)) return *id;
  }
  return {};
}

// Wall-clock time, not a steady clock, since it is compared with stored times that must keep their
// meaning after a restart.
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Decodes the signature to bytes and compares those, which is why the case of the hex digits does
// not matter. A malformed signature returns false before any HMAC is computed.
bool SignatureMatches(std::string_view secret, std::string_view body, std::string_view signature) {
  constexpr std::string_view kPrefix = "sha256=";
  if (!signature.starts_with(kPrefix)) return false;
  signature.remove_prefix(kPrefix.size());
  std::array<unsigned char, 32> given{};
  // The exact length, 64 digits for 32 bytes, also keeps the indexes of the loop in range.
  // "sha256=zz" ends here with 2.
  if (signature.size() != 2 * given.size()) return false;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const int hi = hexDigit(signature[2 * i]);
    const int lo = hexDigit(signature[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // 'f' and '7' give 15 * 16 + 7 = 247, the byte 0xf7.
    given[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac.data(),
           &mac_len) == nullptr ||
      mac_len != given.size()) {
    return false;
  }
  // Unlike memcmp, takes the same time wherever the first difference lies, so the timing does not
  // tell how many leading bytes were right.
  return CRYPTO_memcmp(mac.data(), given.data(), given.size()) == 0;
}

// A colon before the last slash belongs to a registry port, not a tag: "localhost:5000/app" has
// its colon at 9 and its slash at 14, so it has no tag. "korvane/a-1:3f2a9c1" has them at 11 and
// 7, which leaves the tag "3f2a9c1".
bool HasUniqueTag(std::string_view image) {
  const std::size_t slash = image.rfind('/');
  const std::size_t colon = image.rfind(':');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return false;
  }
  const std::string_view tag = image.substr(colon + 1);
  return !tag.empty() && tag != "latest";
}

// Refuses only a deleted record; a stopped one is taken, unlike in pushHook.
Reply redeployRepo(const Services& services, const Call& call) {
  if (!services.actions.on) return invalidAction();
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  if (repo.status == model::kStatusDeleted) return deletedRecord();
  // The flag says that the record already waits for a job. Checked before any write, so a full
  // queue leaves no request behind.
  if (std::optional<Reply> full = QueueFull(services, repo.status == model::kStatusNeedToDeploy)) {
    return *full;
  }
  return request(services, call, {.kind = std::string(db::kRequestRedeploy)}, 200);
}

Reply pushHook(const Services& services, const Call& call) {
  const config::DeployActions& actions = services.actions;
  if (!actions.on) return invalidAction();
  // Two layers: an error of the store, or an empty optional when the repository has no secret yet.
  // A push does not make one; only getHooks and rotateHookSecret do.
  const model::Result<std::optional<std::string>> own =
      services.hooks.Secret(call.id, actions.hook_secrets_key);
  if (!own) return ErrorReply(own.error());
  const bool shared = !actions.webhook_secret.empty();
  if (!own->has_value() && !shared) return PlainError("404 page not found", 404);
  const std::string_view signature = call.Header(kSignatureHeader).value_or("");
  if (signature.empty()) return PlainError("missing signature", 401);
  // Both keys are tried whichever matches, so the time does not tell which one did.
  const bool by_own = own->has_value() && SignatureMatches(**own, call.body, signature);
  const bool by_shared = shared && SignatureMatches(actions.webhook_secret, call.body, signature);
  if (!by_own && !by_shared) return PlainError("invalid signature", 401);
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  // A push never brings back an app a client stopped or deleted.
  if (halted(repo.status)) return ignored(repo.status);
  // Checked before the delivery id is recorded, so a push turned away here can be sent again under
  // the same id.
  if (std::optional<Reply> full = QueueFull(services, repo.status == model::kStatusNeedToDeploy)) {
    return *full;
  }
  // A delivery sent again (the host's retry or a replay) is carried out once.
  const std::string_view delivery = deliveryOf(call);
  const bool remembered = !delivery.empty();
  if (remembered) {
    // Asks and records in one call. The failed writes below must therefore call `forget`, or the
    // retry would be answered as a duplicate.
    model::Result<bool> first = services.hooks.FirstDelivery(call.id, delivery, nowSeconds());
    if (!first) return ErrorReply(first.error());
    if (!*first) return PlainError("duplicate delivery", 200);
  }
  // The host may send it again when this one fails.
  const auto forget = [&] {
    if (remembered) (void)services.hooks.ForgetDelivery(call.id, delivery);
  };
  if (model::Status put =
          services.requests.Put(call.id, {.kind = std::string(db::kRequestRedeploy)});
      !put) {
    forget();
    return ErrorReply(put.error());
  }
  const db::Notice notice{.event = events::kRepoUpdated};
  model::Result<bool> marked = services.requests.MarkPushed(call.id, &notice);
  if (!marked) {
    forget();
    return ErrorReply(marked.error());
  }
  if (!*marked) {
    // Not set: a job runs (it finds the request at its end), or a stop or delete came
    // meanwhile, which the request does not undo.
    model::Result<model::Repo> now = services.repos.Get(call.id);
    // `repo.status` is older than the mark, hence the second read. A status such as "deploying"
    // goes on to the 202.
    if (now && halted(now->status)) return ignored(now->status);
  }
  return updated(services, call, 202);
}

Reply getHooks(const Services& services, const Call& call) {
  const config::DeployActions& actions = services.actions;
  // 405 rather than invalidAction(), as the router answers a GET on this path with the setting
  // off.
  if (!actions.on) return PlainError("Method not allowed", 405);
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  // The first call writes, though the method is GET. findRecord has to come before it, so that no
  // secret is made for a record the caller may not see.
  model::Result<std::string> secret = services.hooks.SecretOrNew(call.id, actions.hook_secrets_key);
  if (!secret) return ErrorReply(secret.error());
  return hookReply(call.id, *secret);
}

Reply rotateHookSecret(const Services& services, const Call& call) {
  const config::DeployActions& actions = services.actions;
  if (!actions.on) return invalidAction();
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  // Pushes signed with the former secret are refused from here on, so the Git host needs the new
  // one.
  model::Result<std::string> secret = services.hooks.Rotate(call.id, actions.hook_secrets_key);
  if (!secret) return ErrorReply(secret.error());
  return hookReply(call.id, *secret);
}

Reply rollbackDeployment(const Services& services, const Call& call) {
  if (!services.actions.on) return invalidAction();
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  if (repo.status == model::kStatusDeleted) return deletedRecord();
  if (!call.latest && call.number <= 0) return PlainError("deployment not found", 404);
  // "latest" is the newest row whatever its outcome; there is no search back to one that could be
  // applied.
  model::Result<std::optional<db::Deployment>> row =
      call.latest ? services.deployments.Latest(call.id)
                  : services.deployments.Get(call.id, call.number);
  if (!row) return ErrorReply(row.error());
  if (!row->has_value()) return PlainError("deployment not found", 404);
  const db::Deployment& target = **row;
  if (target.state != db::kDeploymentSucceeded) {
    return PlainError(fmt::format("deployment #{} did not succeed", target.number), 409);
  }
  if (!target.image_tag || !HasUniqueTag(*target.image_tag)) {
    return PlainError(fmt::format("deployment #{} has no image of its own", target.number), 409);
  }
  if (std::optional<Reply> full = QueueFull(services, repo.status == model::kStatusNeedToDeploy)) {
    return *full;
  }
  // Number and image come from the row just checked, so the request names the image that passed.
  return request(services, call,
                 {.kind = std::string(db::kRequestRollback),
                  .number = target.number,
                  .image = *target.image_tag},
                 202);
}

}  // namespace korvane::api
