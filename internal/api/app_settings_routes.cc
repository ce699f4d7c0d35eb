/*
 * Answers the requests that read, patch and scale an app's settings. Each handler finds the record
 * and checks its owner before it touches the settings; the two that change something then refuse a
 * deleted record, work out the wanted settings from the stored ones and hand both to one shared
 * step. That step writes first, then asks for cluster work, then publishes the event, so a failed
 * write leaves neither a request nor an event behind.
 */
#include "internal/api/app_settings_routes.h"

#include <memory>
#include <optional>
#include <string>

#include "internal/api/app_settings_patch.h"
#include "internal/api/record_read.h"
#include "internal/db/store.h"
#include "internal/k8s/manifests.h"
#include "internal/model/repo.h"

namespace korvane::api {
namespace {

// The record `call` names, or the reply that says why there is none (the texts of the other
// id routes; another user's record looks missing).
std::optional<Reply> findRecord(const Services& services, const Call& call, model::Repo& out) {
  model::Result<model::Repo> repo = services.repos.Get(call.id);
  if (!repo) return RecordReadFailed(services, repo.error());
  // A call without a user skips the owner check.
  if (call.user && repo->user_id != *call.user) {
    return PlainError("failed to get repo: sql: no rows in result set", 404);
  }
  out = std::move(*repo);
  return std::nullopt;
}

Reply settingsReply(const model::Repo& repo, const model::AppSettings& settings) {
  return JSONReply(model::ToJSON(settings, k8s::getAppPort(repo.type)));
}

// Stores `wanted`, asks the cluster for what the change needs (CLUSTER_LIFECYCLE=on), publishes
// "settings_updated" and answers with the settings.
Reply store(const Services& services, const model::Repo& repo, const model::AppSettings& before,
            const model::AppSettings& wanted) {
  // Comes first, because Put can still refuse a domain that another app holds; on failure no
  // cluster work is requested and no event goes out.
  if (model::Status put = services.app_settings.Put(repo.id, wanted); !put) {
    return ErrorReply(put.error());
  }
  if (services.actions.on && wanted != before) {
    // The old settings with just the count replaced: if that equals wanted, the count is the sole
    // difference and a scale is enough. Going from 1 to 3 replicas asks for a scale; with a new
    // memory limit as well, for an apply.
    model::AppSettings scaled = before;
    scaled.replicas = wanted.replicas;
    const std::string_view kind = scaled == wanted ? db::kAppActionScale : db::kAppActionApply;
    if (model::Status asked = services.app_settings.Request(repo.id, kind); !asked) {
      return ErrorReply(asked.error());
    }
  }
  // Published for a request that changed nothing, too.
  services.bus->Publish(std::make_shared<const events::Event>(
      events::NewRepoEvent(repo, std::string(events::kSettingsUpdated))));
  return settingsReply(repo, wanted);
}

}  // namespace

Reply getSettings(const Services& services, const Call& call) {
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  model::Result<model::AppSettings> settings = services.app_settings.Get(call.id);
  if (!settings) return ErrorReply(settings.error());
  return settingsReply(repo, *settings);
}

Reply patchSettings(const Services& services, const Call& call) {
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  if (repo.status == model::kStatusDeleted) return PlainError("repository is deleted", 409);
  model::Result<model::AppSettings> before = services.app_settings.Get(call.id);
  if (!before) return ErrorReply(before.error());
  model::Result<model::AppSettings> wanted = PatchSettings(call.body, *before, services.app_limits);
  if (!wanted) return ErrorReply(wanted.error());
  return store(services, repo, *before, *wanted);
}

Reply scaleRepo(const Services& services, const Call& call) {
  if (!services.actions.on) return PlainError("Invalid action", 400);
  model::Repo repo;
  if (std::optional<Reply> missing = findRecord(services, call, repo)) return *missing;
  if (repo.status == model::kStatusDeleted) return PlainError("repository is deleted", 409);
  model::Result<std::int64_t> replicas = ScaleReplicas(call.body);
  if (!replicas) return ErrorReply(replicas.error());
  model::Result<model::AppSettings> before = services.app_settings.Get(call.id);
  if (!before) return ErrorReply(before.error());
  model::AppSettings wanted = *before;
  wanted.replicas = *replicas;
  return store(services, repo, *before, wanted);
}

}  // namespace korvane::api
