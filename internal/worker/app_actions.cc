/*
 * Carries out one settings action, either a kubectl scale or a fresh apply of the manifests, and
 * keeps its history row. A row is opened or reopened first, then the settings and, for an apply,
 * the variables are read, a list of steps is built and run, and the outcome goes to the request
 * store and then to the row. The row's log is put together from the text of earlier attempts, the
 * relayed kubectl lines and a closing note. Once the row is open, settings or variables that
 * cannot be read end in the same bookkeeping as a failed step.
 */
#include "internal/worker/app_actions.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "internal/appenv/variables.h"
#include "internal/executor/exec.h"
#include "internal/executor/output_mask.h"
#include "internal/k8s/manifests.h"
#include "internal/k8s/rollout.h"
#include "internal/logging/log.h"
#include "internal/model/redact.h"
#include "internal/model/time.h"
#include "internal/worker/job_log.h"
#include "internal/worker/line_relay.h"
#include "internal/worker/steps.h"

namespace korvane::worker {
namespace {

void note(std::string& log, std::string_view text) {
  log += fmt::format("{} korvane {}\n", model::FormatRFC3339(model::Time::Now()), text);
}

// The end of a log that retries keep adding to: at most 256 KiB, from a line start.
std::string keepTail(std::string log) {
  constexpr std::size_t kKept = std::size_t{256} << 10;
  if (log.size() <= kKept) return log;
  std::size_t from = log.size() - kKept;
  // The search starts one byte before the cut, so a cut that already falls on a line start loses
  // nothing: for 262154 bytes the cut is at 10, and a newline at byte 9 keeps byte 10 onward. With
  // no newline from there on, the text is cut mid-line.
  if (const std::size_t line = log.find('\n', from - 1); line != std::string::npos) from = line + 1;
  return log.substr(from);
}

// Another attempt after a failure goes on in the failed row, so that retries never push the
// builds out of the history; else a new row, and the oldest beyond the history go.
model::Status openRow(const AppActionContext& context, const db::AppAction& action,
                      db::Deployment& deployment, std::string& earlier) {
  const db::DeploymentStore& deployments = context.database.Deployments();
  // The latest row is reused only if it is of the same kind, is marked failed and Reopen succeeds;
  // otherwise control falls through to a new row. With one failed attempt stored, the note reads
  // "attempt 2".
  if (action.attempts > 0) {
    model::Result<std::optional<db::Deployment>> latest = deployments.Latest(deployment.repo_id);
    if (latest && *latest && (*latest)->kind == deployment.kind &&
        (*latest)->state == db::kDeploymentFailed && deployments.Reopen(**latest)) {
      earlier = std::move((*latest)->log).value_or("");
      note(earlier, fmt::format("{} attempt {}", deployment.kind, action.attempts + 1));
      // The stored row replaces the caller's, so the image tag the caller took from the repository
      // is saved across the move and put back.
      const std::optional<std::string> image = deployment.image_tag;
      deployment = std::move(**latest);
      deployment.image_tag = image;
      return {};
    }
  }
  if (model::Status s = deployments.Open(deployment); !s) return s;
  // The new row exists by now, so a failed prune is logged and the action goes on.
  if (model::Status s = deployments.Prune(deployment.repo_id, context.keep, true); !s) {
    logging::Logf("App settings: {}", s.error().message);
  }
  return {};
}

// The app's environment variables, secrets opened, for the manifests an apply carries.
model::Result<std::vector<k8s::EnvVar>> openVariables(
    const AppActionContext& context, std::int64_t repo_id,
    std::optional<executor::ScopedOutputMask>& mask) {
  const std::shared_ptr<const appenv::Keyring> keys =
      context.secret_keys != nullptr ? context.secret_keys->Current()
                                     : std::make_shared<const appenv::Keyring>();
  model::Result<std::vector<appenv::Variable>> opened =
      appenv::OpenVariables(context.database.Env(), *keys, repo_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The mask lives in the caller's optional, so it outlasts this function and covers the steps. It
  // is built before the loop below moves the values out of the variables.
  mask.emplace(appenv::MaskedTexts(*opened));
  std::vector<k8s::EnvVar> out;
  for (appenv::Variable& v : *opened) {
    out.push_back({.name = std::move(v.name), .value = std::move(v.value)});
  }
  return out;
}

// The steps hold references to the context and the sink, so both must outlive them. The repository
// id, arguments and manifest are held by value; the manifest is generated here, before a step
// runs.
Steps actionSteps(const AppActionContext& context, const model::Repo& repo,
                  const model::AppSettings& settings, std::string_view kind,
                  const std::vector<k8s::EnvVar>& variables, events::Subscription& sink) {
  const std::string app = k8s::GetAppName(repo);
  Steps steps;
  if (kind == kKindScale) {
    steps.push_back(
        {"scale", metrics::Outcome::kApplyFailed, context.time_limit,
         [&context, &sink, id = repo.id,
          args = std::vector<std::string>{"scale", "deployment/" + app,
                                          fmt::format("--replicas={}", settings.replicas)}](
             std::stop_token stop, std::chrono::seconds limit) {
           return context.kubectl.Run(stop, sink, id, args, "scale", limit);
         }});
    return steps;
  }
  steps.push_back(
      {"apply", metrics::Outcome::kApplyFailed, context.time_limit,
       [&context, &sink, id = repo.id,
        manifest = k8s::GenerateFullManifest(
            repo, repo.image_tag.value_or(""), context.ingress_domain, settings, context.tls_issuer,
            {.variables = variables})](std::stop_token stop, std::chrono::seconds limit) {
         return context.kubectl.ApplyManifest(stop, sink, id, manifest, limit);
       }});
  // The steps stand in the order they should run, the rollout wait after the apply it watches. A
  // zero timeout leaves the apply as the last step.
  if (context.rollout_timeout.count() > 0) {
    steps.push_back(
        {"rollout", metrics::Outcome::kApplyFailed, context.rollout_timeout,
         [&context, &sink, id = repo.id, app](std::stop_token stop, std::chrono::seconds limit) {
           return k8s::WaitForRollout(std::move(stop), sink, context.kubectl, id, app, limit);
         }});
  }
  return steps;
}

}  // namespace

model::Status CarryOutAppAction(std::stop_token stop, const AppActionContext& context,
                                const model::Repo& repo, const db::AppAction& action) {
  const db::AppSettingsStore& store = context.database.AppSettings();
  // A kind other than scale is carried out as an apply.
  const std::string_view kind = action.kind == kKindScale ? kKindScale : kKindApply;
  db::Deployment deployment{
      .repo_id = repo.id, .kind = std::string(kind), .image_tag = repo.image_tag};
  std::string earlier;
  // Without a row nothing is run, and neither Done nor Failed is called for the request.
  if (model::Status s = openRow(context, action, deployment, earlier); !s) return s;
  logging::Logf("App settings: {} of repo {} started", kind, repo.id);

  std::string log;
  model::Status result;
  // The settings as they are now: a change after the request was made is carried out too.
  model::Result<model::AppSettings> settings = store.Get(repo.id);
  // Its variables as they are now, masked in the kubectl lines while it runs.
  std::optional<executor::ScopedOutputMask> mask;
  model::Result<std::vector<k8s::EnvVar>> variables = std::vector<k8s::EnvVar>{};
  // A scale sends no manifest, so its variables stay an empty list and no mask is set.
  if (settings && kind == kKindApply) variables = openVariables(context, repo.id, mask);
  if (!settings) {
    result = std::unexpected(settings.error());
  } else if (!variables) {
    result = std::unexpected(variables.error());
  } else {
    LineRelay relay(context.sink);
    const Steps steps = actionSteps(context, repo, *settings, kind, *variables, relay.sink());
    if (StepsResult done = RunSteps(stop, steps); !done) {
      result = std::unexpected(std::move(done.error().error));
    }
    // This assignment replaces the whole log, so the closing notes are added only after it.
    log = relay.Finish();
  }

  // If Done fails, its error becomes the result, and an action whose steps succeeded takes one of
  // the error branches below.
  if (result) {
    result = store.Done(repo.id, action.generation);
  }
  // The stop counts only together with an error: an action that finished while the service was
  // stopping is still recorded as succeeded. Failed is not called here, so no retry delay is set.
  if (!result && stop.stop_requested()) {
    // The service is stopping: not a failure of the action, which the next start runs at once.
    note(log, fmt::format("{} interrupted: {}", kind, result.error().message));
    deployment.state = std::string(db::kDeploymentInterrupted);
    logging::Logf("App settings: {} of repo {} interrupted", kind, repo.id);
  } else if (result) {
    note(log, fmt::format("{} done", kind));
    deployment.state = std::string(db::kDeploymentSucceeded);
    // A reopened row still carries the error of the attempt before.
    deployment.error.reset();
    logging::Logf("App settings: {} of repo {} done", kind, repo.id);
  } else {
    // The message is redacted in place first, as the store, the note, the row, the service log and
    // the returned error all take it from here.
    result.error().message = model::RedactURLsInText(result.error().message);
    const std::string& error = result.error().message;
    model::Result<std::int64_t> attempts =
        store.Failed(repo.id, action.generation, error, context.retry_delay, model::Time::Now());
    if (!attempts) logging::Logf("App settings: {}", attempts.error().message);
    note(log, fmt::format("{} failed: {}", kind, error));
    deployment.state = std::string(db::kDeploymentFailed);
    deployment.error = error;
    logging::Logf("App settings: {} of repo {} failed (attempt {}), retrying in {}s: {}", kind,
                  repo.id, attempts.value_or(0),
                  std::chrono::duration_cast<std::chrono::seconds>(context.retry_delay).count(),
                  error);
  }
  // The earlier text comes first, so when the limit is passed the oldest attempts are dropped and
  // the newest lines stay.
  deployment.log = keepTail(earlier + log);
  if (model::Status s = context.database.Deployments().Close(deployment); !s) {
    logging::Logf("App settings: {}", s.error().message);
  }
  return result;
}

}  // namespace korvane::worker
