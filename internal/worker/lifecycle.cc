#include "internal/worker/lifecycle.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/db/store.h"
#include "internal/executor/exec.h"
#include "internal/k8s/manifests.h"
#include "internal/logging/log.h"
#include "internal/model/redact.h"
#include "internal/model/time.h"
#include "internal/worker/clone_dir.h"
#include "internal/worker/job_log.h"
#include "internal/worker/line_relay.h"
#include "internal/worker/steps.h"

namespace korvane::worker {

void CancelRegistry::Begin(std::int64_t repo_id, std::stop_source source) {
  std::lock_guard lock(mu_);
  running_.insert_or_assign(repo_id, std::move(source));
}

void CancelRegistry::End(std::int64_t repo_id) {
  std::lock_guard lock(mu_);
  running_.erase(repo_id);
}

bool CancelRegistry::Cancel(std::int64_t repo_id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(repo_id);
  if (it == running_.end() || it->second.stop_requested()) return false;
  return it->second.request_stop();
}

bool IsActionStatus(std::string_view status) {
  return status == model::kStatusStopped || status == model::kStatusRestarting ||
         status == model::kStatusDeleted;
}

namespace {

void note(std::string& log, std::string_view text) {
  log += fmt::format("{} korvane {}\n", model::FormatRFC3339(model::Time::Now()), text);
}

// The end of a log that retries keep adding to: at most kRetriedLogBytes, from a line start.
constexpr std::size_t kRetriedLogBytes = std::size_t{256} << 10;

std::string keepTail(std::string log) {
  if (log.size() <= kRetriedLogBytes) return log;
  std::size_t from = log.size() - kRetriedLogBytes;
  if (const std::size_t line = log.find('\n', from - 1); line != std::string::npos) {
    from = line + 1;
  }
  return log.substr(from);
}

std::string_view kindOf(std::string_view status) {
  if (status == model::kStatusStopped) return kKindStop;
  if (status == model::kStatusRestarting) return kKindRestart;
  return kKindDelete;
}

// A restart with nothing to restart (the record never had an image, or its objects were
// deleted): the record is deployed instead, by a build job, unless a client changed its
// status meanwhile.
model::Status deployInstead(const ActionContext& context, const model::Repo& repo) {
  model::Repo wanted = repo;
  wanted.status = model::kStatusNeedToDeploy;
  model::Result<bool> written =
      context.database.Lifecycle().UpdateRepoIfStatus(wanted, model::kStatusRestarting);
  if (!written) return std::unexpected(written.error());
  if (*written) {
    logging::Logf("Lifecycle: repo {} has no image to restart: deploying it", repo.id);
  }
  return {};
}

// The action's row: another attempt after a failure of the same action goes on in that
// action's row (`earlier` gets its log and a line naming the attempt), so that retries never
// push the builds out of the history; else a new row, and the oldest beyond the history go.
model::Status openRow(const ActionContext& context, const std::optional<db::LifecycleRow>& state,
                      const model::Repo& repo, db::Deployment& deployment, std::string& earlier) {
  const db::DeploymentStore& deployments = context.database.Deployments();
  if (state && state->wanted == repo.status && state->attempts > 0) {
    model::Result<std::optional<db::Deployment>> latest = deployments.Latest(repo.id);
    if (latest && *latest && (*latest)->kind == deployment.kind &&
        (*latest)->state == db::kDeploymentFailed && deployments.Reopen(**latest)) {
      earlier = std::move((*latest)->log).value_or("");
      note(earlier, fmt::format("{} attempt {}", deployment.kind, state->attempts + 1));
      const std::optional<std::string> image = deployment.image_tag;
      deployment = std::move(**latest);
      deployment.image_tag = image;
      return {};
    }
  }
  if (model::Status s = deployments.Open(deployment); !s) return s;
  if (model::Status s = deployments.Prune(repo.id, context.keep, true); !s) {
    logging::Logf("Lifecycle: {}", s.error().message);
  }
  return {};
}

// A kubectl call of an action, its lines going to `sink`. Actions count no deployment outcome:
// the failure kind is the apply's, the kind of a call to the cluster.
Step kubectlStep(const ActionContext& context, const model::Repo& repo, events::Subscription& sink,
                 std::string_view what, std::vector<std::string> args) {
  return {what, metrics::Outcome::kApplyFailed, context.time_limit,
          [&context, &sink, id = repo.id, what, args = std::move(args)](
              std::stop_token stop, std::chrono::seconds limit) {
            return context.kubectl.Run(stop, sink, id, args, what, limit);
          }};
}

// The steps of the action `repo`'s status asks for; a stop with nothing to scale has none
// and notes that in `log`.
Steps actionSteps(const ActionContext& context, const model::Repo& repo,
                  const std::optional<std::string>& applied, std::int64_t replicas,
                  events::Subscription& sink, std::string& log) {
  const std::string app = "deployment/" + k8s::GetAppName(repo);
  Steps steps;
  if (repo.status == model::kStatusStopped) {
    // Nothing to scale when nothing was ever applied (the image comes before the apply) or
    // when the objects were deleted.
    if ((repo.image_tag || applied) && applied != db::kAppliedDeleted) {
      steps.push_back(kubectlStep(context, repo, sink, "scale", {"scale", app, "--replicas=0"}));
    } else {
      note(log, "nothing of this repository is in the cluster");
    }
  } else if (repo.status == model::kStatusRestarting) {
    if (applied == db::kAppliedScaledToZero) {
      // A stopped app comes back with the replicas its settings keep (1 without settings).
      steps.push_back(kubectlStep(context, repo, sink, "scale",
                                  {"scale", app, fmt::format("--replicas={}", replicas)}));
    }
    steps.push_back(
        kubectlStep(context, repo, sink, "rollout restart", {"rollout", "restart", app}));
  } else {
    // The Secret of the app's environment variables goes with them, where it has any (an
    // app without variables has none, and its call stays as it always was).
    model::Result<std::vector<db::EnvRow>> variables = context.database.Env().List(repo.id);
    const bool secret = !variables || !variables->empty();
    steps.push_back(kubectlStep(context, repo, sink, "delete",
                                {"delete",
                                 secret ? "deployment,service,configmap,ingress,secret"
                                        : "deployment,service,configmap,ingress",
                                 "-l", "app=" + k8s::GetAppName(repo), "--ignore-not-found"}));
    steps.push_back({"remove clone",
                     metrics::Outcome::kApplyFailed,
                     {},
                     [dir = cloneDir(repo.id, context.work_dir)](
                         std::stop_token, std::chrono::seconds) -> model::Status {
                       std::error_code ec;
                       // A symbolic link there is removed, never followed.
                       std::filesystem::remove_all(dir, ec);
                       if (ec) {
                         return model::Fail(
                             fmt::format("failed to remove clone {}: {}", dir, ec.message()));
                       }
                       return {};
                     }});
  }
  return steps;
}

}  // namespace

model::Status CarryOut(std::stop_token stop, const ActionContext& context, model::Repo repo) {
  if (!IsActionStatus(repo.status)) return {};
  const db::LifecycleStore& lifecycle = context.database.Lifecycle();
  model::Result<std::optional<db::LifecycleRow>> row = lifecycle.Get(repo.id);
  if (!row) return std::unexpected(row.error());
  const std::optional<std::string> applied = *row ? (*row)->applied : std::nullopt;
  if ((repo.status == model::kStatusStopped && applied == db::kAppliedScaledToZero) ||
      (repo.status == model::kStatusDeleted && applied == db::kAppliedDeleted)) {
    return {};  // done before
  }
  const model::Time now = model::Time::Now();
  if (*row && (*row)->wanted == repo.status && (*row)->next_attempt_at > now.UnixNanos()) {
    return {};  // failed before: not due yet
  }

  if (repo.status == model::kStatusRestarting &&
      (!repo.image_tag || applied == db::kAppliedDeleted)) {
    return deployInstead(context, repo);
  }

  const std::string_view kind = kindOf(repo.status);
  const db::DeploymentStore& deployments = context.database.Deployments();
  db::Deployment deployment{
      .repo_id = repo.id, .kind = std::string(kind), .image_tag = repo.image_tag};
  std::string earlier;  // the log of the attempts before, when this one goes on in their row
  if (model::Status s = openRow(context, *row, repo, deployment, earlier); !s) return s;
  logging::Logf("Lifecycle: {} of repo {} started", kind, repo.id);

  std::string log;
  model::Status result;
  model::Result<model::AppSettings> settings = context.database.AppSettings().Get(repo.id);
  if (!settings) {
    result = std::unexpected(settings.error());
  } else {
    LineRelay relay(context.sink);
    const Steps steps = actionSteps(context, repo, applied, settings->replicas, relay.sink(), log);
    if (StepsResult done = RunSteps(stop, steps); !done) {
      result = std::unexpected(std::move(done.error().error));
    }
    log = relay.Finish() + log;
  }

  std::string_view applied_now;
  if (result) {
    applied_now = repo.status == model::kStatusStopped      ? db::kAppliedScaledToZero
                  : repo.status == model::kStatusRestarting ? db::kAppliedRunning
                                                            : db::kAppliedDeleted;
    result = lifecycle.Applied(repo.id, applied_now);
  }
  if (result && repo.status == model::kStatusRestarting) {
    // Only while the record still asks for the restart: a client's later stop or delete stays.
    model::Repo deployed = repo;
    deployed.status = model::kStatusDeployed;
    deployed.last_error.reset();
    const db::Notice notice{.event = events::kDeploySuccess,
                            .deployment = db::Notice::Deployment::kClosing,
                            .state = db::kDeploymentSucceeded};
    model::Result<bool> written = context.database.Lifecycle().UpdateRepoIfStatus(
        deployed, model::kStatusRestarting, &notice);
    if (!written) {
      result = std::unexpected(written.error());
    } else if (*written) {
      auto event = std::make_shared<const events::Event>(
          events::NewRepoEvent(deployed, events::EventType(events::kDeploySuccess)));
      (void)context.sink.Push(event, {}, executor::kSinkWait);
    }
  }

  if (!result && stop.stop_requested()) {
    // The service is stopping: not a failure of the action, which the next start runs at once.
    note(log, fmt::format("{} interrupted: {}", kind, result.error().message));
    deployment.state = std::string(db::kDeploymentInterrupted);
    logging::Logf("Lifecycle: {} of repo {} interrupted", kind, repo.id);
  } else if (result) {
    note(log, fmt::format("{} done", kind));
    deployment.state = std::string(db::kDeploymentSucceeded);
    deployment.error.reset();  // a reopened row's earlier failure is over
    logging::Logf("Lifecycle: {} of repo {} done", kind, repo.id);
  } else {
    result.error().message = model::RedactURLsInText(result.error().message);
    const std::string& error = result.error().message;
    model::Result<std::int64_t> attempts =
        lifecycle.Failed(repo.id, repo.status, error, context.retry_delay, model::Time::Now());
    if (!attempts) logging::Logf("Lifecycle: {}", attempts.error().message);
    note(log, fmt::format("{} failed: {}", kind, error));
    deployment.state = std::string(db::kDeploymentFailed);
    deployment.error = error;
    logging::Logf("Lifecycle: {} of repo {} failed (attempt {}), retrying in {}s: {}", kind,
                  repo.id, attempts.value_or(0),
                  std::chrono::duration_cast<std::chrono::seconds>(context.retry_delay).count(),
                  error);
  }
  deployment.log = keepTail(earlier + log);
  if (model::Status s = deployments.Close(deployment); !s) {
    logging::Logf("Lifecycle: {}", s.error().message);
  }
  return result;
}

}  // namespace korvane::worker
