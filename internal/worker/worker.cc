#include "internal/worker/worker.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/db/store.h"
#include "internal/executor/exec.h"
#include "internal/image/image.h"
#include "internal/k8s/kubectl.h"
#include "internal/k8s/manifests.h"
#include "internal/logging/log.h"
#include "internal/metrics/hooks.h"
#include "internal/model/redact.h"
#include "internal/urlpolicy/policy.h"
#include "internal/worker/app_actions.h"

namespace korvane::worker {
namespace {

// The job's outcome, for the notifications: the running deployment as the job closes it.
constexpr db::Notice kSucceededNotice{.event = events::kDeploySuccess,
                                      .deployment = db::Notice::Deployment::kClosing,
                                      .state = db::kDeploymentSucceeded};
constexpr db::Notice kFailedNotice{.event = events::kDeployError,
                                   .deployment = db::Notice::Deployment::kClosing,
                                   .state = db::kDeploymentFailed};

}  // namespace

Worker::Worker(std::int64_t id, db::Database& database, events::Subscription& event_sink,
               JobQueue& jobs, std::string kubeconfig, std::string namespace_name,
               StepTimeouts timeouts, Destinations destinations, History history)
    : id_(id),
      database_(database),
      repo_store_(db::NewRepoStore(database)),
      deployments_(database.Deployments()),
      lifecycle_store_(database.Lifecycle()),
      event_sink_(event_sink),
      jobs_(jobs),
      kubeconfig_(std::move(kubeconfig)),
      namespace_(std::move(namespace_name)),
      timeouts_(timeouts),
      destinations_(std::move(destinations)),
      history_(history),
      requests_(database.DeployRequests()) {}

void Worker::Run(std::stop_token stop) {
  logging::Logf("Worker {} started", id_);
  metrics::OnWorkers(1);
  while (std::optional<std::int64_t> repo_id = jobs_.Pop(stop)) {
    // A preview's key is negative: its job has a claim of its own rather than the record's.
    model::Status result =
        db::IsPreviewKey(*repo_id) ? processPreview(stop, *repo_id) : runFenced(stop, *repo_id);
    jobs_.Done(*repo_id);
    if (!result) {
      logging::Logf("Worker {} failed to process job {}: {}", id_, *repo_id,
                    result.error().message);
    }
  }
  metrics::OnWorkers(-1);
  logging::Logf("Worker {} shutting down", id_);
}

std::pair<events::EventPtr, bool> Worker::unsent(const model::Repo& repo) {
  return {std::make_shared<const events::Event>(
              events::NewRepoEvent(repo, events::EventType(events::kDeployError))),
          false};
}

std::pair<events::EventPtr, bool> Worker::send(const model::Repo& repo, std::string_view type) {
  auto event =
      std::make_shared<const events::Event>(events::NewRepoEvent(repo, events::EventType(type)));
  // A job whose claim is gone tells nobody anything more.
  if (const auto& fence = db::CurrentFence(); fence && fence->lost)
    return {std::move(event), false};
  // Refused once the sink is closed at shutdown; the stored status is what counts. The sink
  // is drained continuously, so the wait for room bounds only a stalled drainer.
  const bool queued = event_sink_.Push(event, {}, executor::kSinkWait);
  return {std::move(event), queued};
}

db::Deployment Worker::openDeployment(const model::Repo& repo, std::string_view kind,
                                      std::optional<std::string> note) {
  keepRelayedLines(repo);
  db::Deployment deployment{.repo_id = repo.id,
                            .kind = std::string(kind),
                            .note = std::move(note),
                            .image_tag = repo.image_tag};
  if (model::Status s = deployments_.Open(deployment); !s) {
    logging::Logf("Worker {}: {}", id_, s.error().message);
    deployment.id = 0;
    return deployment;
  }
  if (model::Status s = deployments_.Prune(repo.id, history_.keep, lifecycle_.enabled); !s) {
    logging::Logf("Worker {}: {}", id_, s.error().message);
  }
  saver_.reset();
  if (history_.log != nullptr) {
    saver_.emplace(*history_.log, database_, deployment.id, repo.id, deployment.started_at);
  }
  return deployment;
}

void Worker::keepRelayedLines(const model::Repo& repo) {
  if (history_.log == nullptr || database_.SharedConninfo().empty()) return;
  // A job seen begun and never ended, while this worker starts the repository's next one: it
  // ran on an instance that stopped, and its lines came here through the relay.
  std::optional<JobText> job = history_.log->Job(repo.id);
  if (!job || !job->running) return;
  model::Result<std::optional<db::Deployment>> latest = deployments_.Latest(repo.id);
  if (!latest || !*latest) return;
  const db::Deployment& row = **latest;
  if (row.state != db::kDeploymentInterrupted ||
      job->started_at.UnixNanos() < row.started_at.UnixNanos()) {
    return;
  }
  job->text += db::kInterruptedNote;
  model::Result<bool> written = deployments_.SaveLog(row.id, db::kDeploymentInterrupted, job->text);
  if (!written) logging::Logf("Worker {}: {}", id_, written.error().message);
}

void Worker::closeDeployment(db::Deployment& deployment, const model::Repo& repo,
                             const std::pair<events::EventPtr, bool>& started,
                             const std::pair<events::EventPtr, bool>& finished) {
  saver_.reset();  // the close below writes the whole log
  if (deployment.id == 0) return;
  const bool ok = finished.first->type == events::kDeploySuccess;
  deployment.state = std::string(ok ? db::kDeploymentSucceeded : db::kDeploymentFailed);
  if (superseded_ &&
      (repo.status == model::kStatusStopped || repo.status == model::kStatusDeleted)) {
    deployment.state = std::string(db::kDeploymentCancelled);
  }
  deployment.error = ok ? std::nullopt : repo.last_error;
  deployment.image_tag = repo.image_tag;
  // The lines as the sink's drainer recorded them: it works through the sink in order, so
  // once it has this job's last event it has all of them. Without the drainer (the sink
  // refused an event, or no log is kept) the worker's own status lines are what is known.
  std::string log;
  std::optional<JobText> job;
  if (history_.log != nullptr && started.second) {
    // An event the sink refused is never recorded: once the sink is closed the wait ends
    // when the drainer has taken the rest; otherwise (a stalled drainer, or an event never
    // sent) there is nothing to wait for.
    if (finished.second || event_sink_.Closed()) {
      (void)history_.log->WaitRecorded(finished.first, executor::kSinkWait);
    }
    job = history_.log->Job(repo.id, started.first.get());
  }
  if (job) {
    log = std::move(job->text);
  } else {
    AppendLogLine(log, *started.first);
  }
  if (!job || job->running) AppendLogLine(log, *finished.first);
  deployment.log = std::move(log);
  if (model::Status s = deployments_.Close(deployment); !s) {
    logging::Logf("Worker {}: {}", id_, s.error().message);
  }
}

namespace {

// Wall-clock seconds from `since` until now; the stored times are wall-clock times.
double secondsSince(const model::Time& since) {
  const model::Time now = model::Time::Now();
  return static_cast<double>(now.unix_seconds - since.unix_seconds) +
         static_cast<double>(now.nanos - since.nanos) / 1e9;
}

// A running job's entry in the cancel registry (when there is one), for the job's lifetime.
class Registered {
 public:
  Registered(CancelRegistry* cancels, std::int64_t id, std::stop_source job)
      : cancels_(cancels), id_(id) {
    if (cancels_ != nullptr) cancels_->Begin(id_, std::move(job));
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered() {
    if (cancels_ != nullptr) cancels_->End(id_);
  }

 private:
  CancelRegistry* cancels_;
  std::int64_t id_;
};

}  // namespace

model::Status Worker::processJob(std::stop_token stop, std::int64_t repo_id) {
  logging::Logf("Worker {} processing job for repo {}", id_, repo_id);
  model::Result<model::Repo> got = repo_store_.Get(repo_id);
  if (!got) return std::unexpected(got.error());
  model::Repo repo = std::move(*got);
  if (lifecycle_.enabled && IsActionStatus(repo.status)) return carryOut(stop, std::move(repo));
  if (lifecycle_.enabled && repo.status == model::kStatusDeployed) {
    // A running app is queued for the cluster work its settings ask for, never for a build.
    model::Result<std::optional<db::AppAction>> action = database_.AppSettings().Action(repo_id);
    if (!action) return std::unexpected(action.error());
    if (*action) return carryOutAppAction(stop, repo, **action);
  }
  if (!(this->*mode_->admit)(repo)) return {};

  // The job stops with the worker, or when it is cancelled through the registry (a client's
  // stop or delete; on a shared database: another instance took its claim over).
  std::stop_source job;
  const std::stop_callback with_worker(stop, [&job] { job.request_stop(); });
  const Registered registered(lifecycle_.cancels, repo_id, job);
  superseded_ = false;

  const std::optional<db::DeployRequest> asked = (this->*mode_->take)(repo_id);
  const bool rollback = asked && asked->kind == db::kRequestRollback;
  // A change of the variables needs an image to apply again; without one: a build.
  const bool env = asked && asked->kind == db::kRequestEnv && repo.image_tag;
  const std::string read_status = repo.status;
  const model::Time requested = repo.updated_at;
  repo.status = model::kStatusDeploying;
  const db::Notice started{
      .event = events::kDeployStarted,
      .deployment = db::Notice::Deployment::kOpening,
      .kind = rollback ? db::kDeploymentKindRollback : db::kDeploymentKindBuild};
  if (model::Status s = writeRepo(repo, read_status, &started); !s) {
    // The request stays in its table: the next job takes it.
    if (!superseded_) return s;
    logging::Logf("Worker {} skipping job for repo {}: its status changed", id_, repo_id);
    metrics::OnDeploySkipped();
    return {};
  }
  // The row opens right after the status write (the store writes one statement at a time). A
  // rollback's row shows the image it applies from the start, also when it is cut short.
  model::Repo shown = repo;
  if (rollback) shown.image_tag = asked->image;
  JobRun run{.repo = repo,
             .deployment = rollback ? openDeployment(shown, db::kDeploymentKindRollback,
                                                     fmt::format("rollback of #{}", asked->number))
                           : env    ? openDeployment(repo, db::kDeploymentKindEnv,
                                                     "environment variables changed")
                                    : openDeployment(repo),
             .started = send(repo, events::kDeployStarted),
             .asked = asked ? &*asked : nullptr,
             .rollback = rollback,
             .env = env,
             .timer = metrics::OnDeployStart(),
             .requested = requested};

  DeployState state{.kubectl = k8s::NewKubectlClient(namespace_, kubeconfig_)};
  if (rollback) state.image = asked->image;
  if (rollback) state.rollback_of = asked->number;
  if (env) state.image = *repo.image_tag;
  state.deployment_id = run.deployment.id;
  StepBoard* const board = history_.steps;
  run.deployed = RunSteps(job.get_token(),
                          rollback ? rollbackSteps(repo, state)
                          : env    ? envSteps(repo, state)
                                   : deploymentSteps(repo, state),
                          [board, repo_id](std::string_view name) {
                            if (board != nullptr) board->Set(repo_id, ShownStep(name));
                          });
  if (board != nullptr) board->Clear(repo_id);
  return (this->*mode_->finish)(run);
}

const Worker::Mode Worker::kPlain{.admit = &Worker::admitUnlessStopped,
                                  .take = &Worker::takeNothing,
                                  .write = &Worker::writePlain,
                                  .finish = &Worker::finishPlain};
const Worker::Mode Worker::kGuarded{.admit = &Worker::admitAny,
                                    .take = &Worker::takeRequest,
                                    .write = &Worker::writeIfStatus,
                                    .finish = &Worker::finishGuarded};

void Worker::SetLifecycle(LifecycleSettings settings) {
  lifecycle_ = settings;
  mode_ = lifecycle_.enabled ? &kGuarded : &kPlain;
}

bool Worker::admitUnlessStopped(const model::Repo& repo) {
  // A client that stopped or deleted the repository after its ID was queued wins.
  if (repo.status == model::kStatusDeleted || repo.status == model::kStatusStopped) {
    logging::Logf("Worker {} skipping job for repo {}: status is {}", id_, repo.id, repo.status);
    metrics::OnDeploySkipped();
    return false;
  }
  return true;
}

bool Worker::admitAny(const model::Repo&) { return true; }

std::optional<db::DeployRequest> Worker::takeNothing(std::int64_t) { return std::nullopt; }

model::Status Worker::writeRepo(model::Repo& repo, std::string_view expected,
                                const db::Notice* notice) {
  return (this->*mode_->write)(repo, expected, notice);
}

model::Status Worker::writePlain(model::Repo& repo, std::string_view, const db::Notice* notice) {
  return repo_store_.Update(repo, notice);
}

model::Status Worker::writeIfStatus(model::Repo& repo, std::string_view expected,
                                    const db::Notice* notice) {
  model::Result<bool> written = lifecycle_store_.UpdateRepoIfStatus(repo, expected, notice);
  if (!written) return std::unexpected(written.error());
  if (*written) return {};
  superseded_ = true;
  return model::Fail("the record's status was changed during the job");
}

model::Status Worker::finishPlain(JobRun& run) {
  model::Repo& repo = run.repo;
  metrics::OnDeployEnd(run.deployed ? metrics::Outcome::kSucceeded : run.deployed.error().outcome,
                       run.timer);
  if (!run.deployed) {
    // The error is stored, shown and logged: no URL password in it.
    model::Error error = run.deployed.error().error;
    error.message = model::RedactURLsInText(error.message);
    repo.status = model::kStatusErr;
    repo.last_error = error.message;
    if (model::Status s = repo_store_.Update(repo, &kFailedNotice); !s) {
      logging::Logf("Failed to update repo error status: {}", s.error().message);
    }
    closeDeployment(run.deployment, repo, run.started, send(repo, events::kDeployError));
    return std::unexpected(std::move(error));
  }

  repo.status = model::kStatusDeployed;
  repo.last_error.reset();
  if (model::Status s = repo_store_.Update(repo, &kSucceededNotice); !s) {
    // The job's outcome was not stored: the row says how it ended all the same.
    repo.status = model::kStatusErr;
    repo.last_error = s.error().message;
    closeDeployment(run.deployment, repo, run.started, unsent(repo));
    return s;
  }
  metrics::OnDeployed(secondsSince(run.requested));
  const auto finished = send(repo, events::kDeploySuccess);
  logging::Logf("Worker {} completed deployment for repo {}", id_, repo.id);
  closeDeployment(run.deployment, repo, run.started, finished);
  return {};
}

model::Status Worker::finishGuarded(JobRun& run) {
  const model::Repo& repo = run.repo;
  const std::int64_t repo_id = repo.id;
  const bool deployed = run.deployed.has_value();
  if (deployed) {
    // The manifests reached the cluster: the app runs, whatever the record says next, so a
    // stop that comes later scales it down again.
    if (model::Status s = lifecycle_store_.Applied(repo_id, db::kAppliedRunning); !s) {
      logging::Logf("Worker {}: {}", id_, s.error().message);
    }
  }
  std::optional<std::string> error;
  if (!deployed) error = model::RedactURLsInText(run.deployed.error().error.message);
  const metrics::Outcome outcome =
      deployed ? metrics::Outcome::kSucceeded : run.deployed.error().outcome;
  model::Repo result = repo;
  result.status = deployed ? model::kStatusDeployed : model::kStatusErr;
  result.last_error = error;
  model::Status written = superseded_
                              ? model::Fail("superseded")
                              : writeIfStatus(result, model::kStatusDeploying,
                                              deployed ? &kSucceededNotice : &kFailedNotice);
  if (!written && superseded_) {
    // A client set the status while the job ran: it stays, and the job is recorded as
    // cancelled when that was a stop or delete.
    model::Result<model::Repo> now = repo_store_.Get(repo_id);
    model::Repo current = now ? std::move(*now) : repo;
    const bool cancelled =
        current.status == model::kStatusStopped || current.status == model::kStatusDeleted;
    metrics::OnDeployEnd(cancelled ? metrics::Outcome::kCancelled : outcome, run.timer);
    logging::Logf("Worker {} {} job for repo {}: status is {}", id_,
                  cancelled ? "cancelled" : "ended", repo_id, current.status);
    current.last_error = error;
    current.image_tag = repo.image_tag;
    // The job's end event closes its lines in the job log and on the streams; its record
    // shows the status the client set.
    closeDeployment(run.deployment, current, run.started,
                    send(current, deployed ? events::kDeploySuccess : events::kDeployError));
    // A client's stop or delete stands: what was asked of this job is done with. Any other
    // status (another instance took the record over) leaves the request to the job after.
    if (run.asked != nullptr && cancelled) (void)finishRequest(repo_id, *run.asked, false);
    return {};
  }
  metrics::OnDeployEnd(outcome, run.timer);
  if (!written) {
    logging::Logf("Failed to update repo status: {}", written.error().message);
    result.status = model::kStatusErr;
    result.last_error = written.error().message;
    closeDeployment(run.deployment, result, run.started, unsent(result));
    return written;
  }
  const auto finished = send(result, deployed ? events::kDeploySuccess : events::kDeployError);
  closeDeployment(run.deployment, result, run.started, finished);
  requeueIfAsked(result, run.asked, !deployed && (run.rollback || run.env));
  if (!deployed) return std::unexpected(model::Error{*error});
  metrics::OnDeployed(secondsSince(run.requested));
  logging::Logf("Worker {} completed deployment for repo {}", id_, repo_id);
  return {};
}

model::Status Worker::carryOut(std::stop_token stop, model::Repo repo) {
  const k8s::KubectlClient client = k8s::NewKubectlClient(namespace_, kubeconfig_);
  return CarryOut(stop,
                  {.database = database_,
                   .sink = event_sink_,
                   .kubectl = client,
                   .time_limit = timeouts_.apply,
                   .work_dir = destinations_.work_dir,
                   .keep = history_.keep,
                   .retry_delay = lifecycle_.retry_delay},
                  std::move(repo));
}

model::Status Worker::carryOutAppAction(std::stop_token stop, const model::Repo& repo,
                                        const db::AppAction& action) {
  const k8s::KubectlClient client = k8s::NewKubectlClient(namespace_, kubeconfig_);
  return CarryOutAppAction(
      stop,
      {.database = database_,
       .sink = event_sink_,
       .kubectl = client,
       .time_limit = timeouts_.apply,
       .keep = history_.keep,
       .retry_delay = lifecycle_.retry_delay,
       .ingress_domain = destinations_.ingress_domain,
       .tls_issuer = destinations_.tls_issuer,
       .rollout_timeout =
           lifecycle_.actions.on ? lifecycle_.actions.rollout_timeout : std::chrono::seconds{},
       .secret_keys = destinations_.secret_keys},
      repo, action);
}

}  // namespace korvane::worker
