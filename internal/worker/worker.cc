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

namespace korvane::worker {

std::string cloneDir(std::int64_t repo_id, std::string_view work_dir) {
  const std::string_view sep = work_dir.ends_with('/') ? "" : "/";
  return fmt::format("{}{}repo-{}", work_dir, sep, repo_id);
}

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
    model::Status result = processJob(stop, *repo_id);
    jobs_.Done(*repo_id);
    if (!result) {
      logging::Logf("Worker {} failed to process job {}: {}", id_, *repo_id,
                    result.error().message);
    }
  }
  metrics::OnWorkers(-1);
  logging::Logf("Worker {} shutting down", id_);
}

std::pair<events::EventPtr, bool> Worker::send(const model::Repo& repo, std::string_view type) {
  auto event =
      std::make_shared<const events::Event>(events::NewRepoEvent(repo, events::EventType(type)));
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
  if (lifecycle_.enabled) return processLifecycleJob(stop, repo);
  // A client that stopped or deleted the repository after its ID was queued wins.
  if (repo.status == model::kStatusDeleted || repo.status == model::kStatusStopped) {
    logging::Logf("Worker {} skipping job for repo {}: status is {}", id_, repo_id, repo.status);
    metrics::OnDeploySkipped();
    return {};
  }

  // The job stops with the worker, or when it is cancelled through the registry (on a shared
  // database: another instance took its claim over).
  std::stop_source job;
  const std::stop_callback with_worker(stop, [&job] { job.request_stop(); });
  const Registered registered(lifecycle_.cancels, repo_id, job);

  repo.status = model::kStatusDeploying;
  if (model::Status s = repo_store_.Update(repo); !s) return s;
  // The row opens right after the status write (the store writes one statement at a time).
  db::Deployment deployment = openDeployment(repo);
  const auto started = send(repo, events::kDeployStarted);

  const metrics::Stamp timer = metrics::OnDeployStart();
  model::Status deployed = deploy(job.get_token(), repo);
  metrics::OnDeployEnd(deployed ? metrics::Outcome::kSucceeded : step_, timer);
  if (!deployed) {
    // The error is stored, shown and logged: no URL password in it.
    deployed.error().message = model::RedactURLsInText(deployed.error().message);
    repo.status = model::kStatusErr;
    repo.last_error = deployed.error().message;
    if (model::Status s = repo_store_.Update(repo); !s) {
      logging::Logf("Failed to update repo error status: {}", s.error().message);
    }
    closeDeployment(deployment, repo, started, send(repo, events::kDeployError));
    return deployed;
  }

  repo.status = model::kStatusDeployed;
  repo.last_error.reset();
  if (model::Status s = repo_store_.Update(repo); !s) {
    // The job's outcome was not stored: the row says how it ended all the same.
    repo.status = model::kStatusErr;
    repo.last_error = s.error().message;
    const events::EventPtr unsent = std::make_shared<const events::Event>(
        events::NewRepoEvent(repo, events::EventType(events::kDeployError)));
    closeDeployment(deployment, repo, started, {unsent, false});
    return s;
  }
  const auto finished = send(repo, events::kDeploySuccess);
  logging::Logf("Worker {} completed deployment for repo {}", id_, repo_id);
  closeDeployment(deployment, repo, started, finished);
  return {};
}

model::Status Worker::writeRepo(model::Repo& repo, std::string_view expected) {
  if (!lifecycle_.enabled) return repo_store_.Update(repo);
  model::Result<bool> written = lifecycle_store_.UpdateRepoIfStatus(repo, expected);
  if (!written) return std::unexpected(written.error());
  if (*written) return {};
  superseded_ = true;
  return model::Fail("the record's status was changed during the job");
}

model::Status Worker::processLifecycleJob(std::stop_token stop, model::Repo& repo) {
  const std::int64_t repo_id = repo.id;
  if (IsActionStatus(repo.status)) {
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
  // The job stops with the worker, or when a client's stop or delete cancels it.
  std::stop_source job;
  const std::stop_callback with_worker(stop, [&job] { job.request_stop(); });
  const Registered registered(lifecycle_.cancels, repo_id, job);
  superseded_ = false;

  const std::optional<db::DeployRequest> asked = takeRequest(repo_id);
  const bool rollback = asked && asked->kind == db::kRequestRollback;
  const std::string read_status = repo.status;
  repo.status = model::kStatusDeploying;
  if (model::Status s = writeRepo(repo, read_status); !s) {
    // The request stays in its table: the next job takes it.
    if (!superseded_) return s;
    logging::Logf("Worker {} skipping job for repo {}: its status changed", id_, repo_id);
    metrics::OnDeploySkipped();
    return {};
  }
  // A rollback's row shows the image it applies from the start, also when it is cut short.
  model::Repo shown = repo;
  if (rollback) shown.image_tag = asked->image;
  db::Deployment deployment = rollback
                                  ? openDeployment(shown, db::kDeploymentKindRollback,
                                                   fmt::format("rollback of #{}", asked->number))
                                  : openDeployment(repo);
  const auto started = send(repo, events::kDeployStarted);

  const metrics::Stamp timer = metrics::OnDeployStart();
  model::Status deployed =
      rollback ? rollBack(job.get_token(), repo, *asked) : deploy(job.get_token(), repo);
  if (deployed) {
    // The manifests reached the cluster: the app runs, whatever the record says next, so a
    // stop that comes later scales it down again.
    if (model::Status s = lifecycle_store_.Applied(repo_id, db::kAppliedRunning); !s) {
      logging::Logf("Worker {}: {}", id_, s.error().message);
    }
  }
  std::optional<std::string> error;
  if (!deployed) error = model::RedactURLsInText(deployed.error().message);
  model::Repo result = repo;
  result.status = deployed ? model::kStatusDeployed : model::kStatusErr;
  result.last_error = error;
  model::Status written =
      superseded_ ? model::Fail("superseded") : writeRepo(result, model::kStatusDeploying);
  if (!written && superseded_) {
    // A client set the status while the job ran: it stays, and the job is recorded as
    // cancelled when that was a stop or delete.
    model::Result<model::Repo> now = repo_store_.Get(repo_id);
    model::Repo current = now ? std::move(*now) : repo;
    const bool cancelled =
        current.status == model::kStatusStopped || current.status == model::kStatusDeleted;
    metrics::OnDeployEnd(cancelled  ? metrics::Outcome::kCancelled
                         : deployed ? metrics::Outcome::kSucceeded
                                    : step_,
                         timer);
    logging::Logf("Worker {} {} job for repo {}: status is {}", id_,
                  cancelled ? "cancelled" : "ended", repo_id, current.status);
    current.last_error = error;
    current.image_tag = repo.image_tag;
    // The job's end event closes its lines in the job log and on the streams; its record
    // shows the status the client set.
    closeDeployment(deployment, current, started,
                    send(current, deployed ? events::kDeploySuccess : events::kDeployError));
    // A client's stop or delete stands: what was asked of this job is done with. Any other
    // status (another instance took the record over) leaves the request to the job after.
    if (asked && cancelled) (void)finishRequest(repo_id, *asked, false);
    return {};
  }
  metrics::OnDeployEnd(deployed ? metrics::Outcome::kSucceeded : step_, timer);
  if (!written) {
    logging::Logf("Failed to update repo status: {}", written.error().message);
    result.status = model::kStatusErr;
    result.last_error = written.error().message;
    const events::EventPtr unsent = std::make_shared<const events::Event>(
        events::NewRepoEvent(result, events::EventType(events::kDeployError)));
    closeDeployment(deployment, result, started, {unsent, false});
    return written;
  }
  const auto finished = send(result, deployed ? events::kDeploySuccess : events::kDeployError);
  closeDeployment(deployment, result, started, finished);
  requeueIfAsked(result, asked ? &*asked : nullptr, !deployed && rollback);
  if (!deployed) return std::unexpected(model::Error{*error});
  logging::Logf("Worker {} completed deployment for repo {}", id_, repo_id);
  return {};
}

namespace {

// "NAME=VALUE" unless the service's environment sets NAME itself.
void addUnlessSet(std::vector<std::string>& env, const char* name, std::string_view value) {
  if (std::getenv(name) == nullptr) env.push_back(fmt::format("{}={}", name, value));
}

}  // namespace

model::Status Worker::deploy(std::stop_token stop, model::Repo& repo) {
  step_ = metrics::Outcome::kCloneFailed;  // a record refused here never reaches its clone
  if (std::optional<std::string> refused = model::NulFieldError(repo)) {
    return model::Fail(*refused);
  }
  model::Result<std::string> dir = cloneRepo(stop, repo);
  if (!dir) return std::unexpected(dir.error());
  model::Result<std::string> tag = uniqueTag(*dir);
  if (!tag) return std::unexpected(tag.error());
  step_ = metrics::Outcome::kBuildFailed;
  if (model::Status s = image::CreateDockerfile(*dir, repo.type); !s) return s;
  model::Result<std::string> image =
      image::BuildAndPushImage(stop, event_sink_, repo, *dir, timeouts_.build, timeouts_.push,
                               destinations_.image_prefix, *tag);
  if (!image) {
    if (image.error().message.starts_with("docker push failed")) {
      step_ = metrics::Outcome::kPushFailed;
    }
    return std::unexpected(image.error());
  }
  step_ = metrics::Outcome::kApplyFailed;
  repo.image_tag = *image;
  if (model::Status s = writeRepo(repo, model::kStatusDeploying); !s) return s;
  return deployToK8s(stop, repo, *image);
}

model::Result<std::string> Worker::cloneRepo(std::stop_token stop, const model::Repo& repo) {
  // The local-path rule again: a link on the way may point elsewhere since the registration,
  // and the record may be older than the rule.
  if (std::optional<std::string> refused = urlpolicy::Installed()->CheckLocal(repo.repo_url)) {
    return model::Fail(*refused);
  }
  const std::string dir = cloneDir(repo.id, destinations_.work_dir);
  // A clone left by an earlier job would make git refuse; a symbolic link there is removed
  // itself, never followed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    return model::Fail(fmt::format("failed to remove old clone {}: {}", dir, ec.message()));
  }
  // Made here, exclusively: mkdir never follows a link and fails on any entry that appeared
  // since the removal (someone else's link or directory), so git only ever writes into a
  // directory of ours. git clones into an existing empty directory.
  if (::mkdir(dir.c_str(), 0777) != 0) {
    return model::Fail(
        fmt::format("failed to create clone directory {}: {}", dir, base::ErrnoText(errno)));
  }
  std::vector<std::string> env;
  addUnlessSet(env, "GIT_HTTP_LOW_SPEED_LIMIT", kGitLowSpeedLimit);
  addUnlessSet(env, "GIT_HTTP_LOW_SPEED_TIME", kGitLowSpeedTime);
  // git itself refuses the transports the URL rules leave out (the argv stays as it is).
  for (std::string& entry : urlpolicy::Installed()->GitEnvironment()) {
    env.push_back(std::move(entry));
  }
  // git gets the real URL; its output lines, which may quote it, show no password.
  const executor::ChildSpec spec{.cmd = "git",
                                 .args = {"clone", "--", repo.repo_url, dir},
                                 .stdin_text = std::nullopt,
                                 .tag_key = "stream",
                                 .stdout_tag = "stdout",
                                 .stderr_tag = "stderr",
                                 .time_limit = timeouts_.clone,
                                 .extra_env = std::move(env),
                                 .redact_url_passwords = true};
  auto cloned = executor::RunChild(stop, event_sink_, repo.id, spec);
  if (!cloned) {
    if (cloned.error().timed_out) {
      return model::Fail(fmt::format("git clone timed out after {}s", timeouts_.clone.count()));
    }
    return std::unexpected(std::move(cloned.error().error));
  }
  return dir;
}

model::Status Worker::deployToK8s(std::stop_token stop, const model::Repo& repo,
                                  const std::string& image_name) {
  const k8s::KubectlClient client = k8s::NewKubectlClient(namespace_, kubeconfig_);
  const std::string manifest =
      k8s::GenerateFullManifest(repo, image_name, destinations_.ingress_domain);
  if (model::Status s = client.ApplyManifest(stop, event_sink_, repo.id, manifest, timeouts_.apply);
      !s) {
    return s;
  }
  return gateRollout(stop, client, repo);
}

}  // namespace korvane::worker
