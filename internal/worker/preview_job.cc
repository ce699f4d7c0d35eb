// A preview environment's jobs: its deployment (a clone of its ref, built and applied under
// the preview's names), its teardown and its stop. The job queue carries a preview as its key
// (the negated row id), so that a preview's job, history and lines never mix with its
// repository's; the preview's claim on its row keeps two instances off one preview.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "internal/base/errno_text.h"
#include "internal/executor/exec.h"
#include "internal/image/image.h"
#include "internal/image/repo_dockerfile.h"
#include "internal/k8s/preview.h"
#include "internal/k8s/rollout.h"
#include "internal/logging/log.h"
#include "internal/model/redact.h"
#include "internal/worker/commit_id.h"
#include "internal/worker/worker.h"

namespace korvane::worker {
namespace {

using metrics::Outcome;

// The claim of a local instance, which shares its database with no one.
constexpr std::string_view kLocalInstance = "local";

// Wall-clock milliseconds since the Unix epoch, the unit in which processPreview hands the store a
// claim's start and expiry.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A variable the process already has wins, even an empty one: getenv gives null only for an absent
// name, so the default is added in that case alone.
void addUnlessSet(std::vector<std::string>& env, const char* name, std::string_view value) {
  if (std::getenv(name) == nullptr) env.push_back(fmt::format("{}={}", name, value));
}

// The image of the preview: the repository's name without ":latest", tagged with the
// preview's name and the commit.
std::string previewImage(const model::Repo& repo, std::string_view prefix, std::string_view name,
                         std::string_view commit) {
  // A base of "reg/app:latest" with name "pr-5" and commit "ab12" gives "reg/app:pr-5-ab12". The 7
  // below is the length of ":latest"; left in place, it would make a reference with two tags.
  std::string base = image::generateImageName(repo, prefix);
  if (base.ends_with(":latest")) base.resize(base.size() - 7);
  return fmt::format("{}:{}-{}", base, name, commit);
}

}  // namespace

// Passes a job's output events on to the worker event sink and keeps the last standard-error
// line, so that a failing git command fails the job with git's own words.
class PreviewTee {
 public:
  // Commands push their output into local_; this thread pops each event, notes it if it is a
  // standard-error message, and pushes a labelled copy to sink_. An empty answer from Pop ends the
  // loop, which Drain brings about by closing local_. sink_ is held by reference, so it must
  // outlive the tee.
  PreviewTee(events::Subscription& sink, std::string preview)
      : sink_(sink), preview_(std::move(preview)), thread_([this] {
          while (std::optional<events::EventPtr> event = local_.Pop()) {
            const events::Data& data = (*event)->data;
            // "stream" and "stderr" are the tag key and tag that clonePreview gives git's error
            // output. An event of another shape is still passed on, but its text is not kept.
            if (auto s = data.find("stream"); s != data.end() &&
                                              std::get_if<std::string>(&s->second) != nullptr &&
                                              std::get<std::string>(s->second) == "stderr") {
              if (auto m = data.find("message");
                  m != data.end() && std::get_if<std::string>(&m->second) != nullptr) {
                // The job's thread reads last_error_ through LastError. The lock covers this
                // assignment only, not the push below, which may wait on the sink.
                std::lock_guard lock(mu_);
                last_error_ = std::get<std::string>(m->second);
              }
            }
            // Each line carries the preview's name, as its status events do.
            events::Event named(**event);
            // The popped event is shared and const, so the name goes into a copy; a "preview"
            // entry already there is replaced.
            named.data.insert_or_assign("preview", preview_);
            (void)sink_.Push(std::make_shared<const events::Event>(std::move(named)), {},
                             executor::kSinkWait);
          }
        }) {}
  // The thread must be joined before the members it uses are destroyed, and destroying a
  // std::thread that is still joinable would terminate the process.
  ~PreviewTee() { Drain(); }
  // Every line taken so far is passed on; no more are taken.
  void Drain() {
    // Closing comes first, since the loop ends only when Pop comes back empty; a join without it
    // would not return. The joinable check lets the destructor run after an explicit Drain.
    local_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // The thread works on this very object through its captured pointer, so the tee has to stay
  // where it was built.
  PreviewTee(const PreviewTee&) = delete;
  PreviewTee& operator=(const PreviewTee&) = delete;

  [[nodiscard]] events::Subscription& sink() { return local_; }
  // The last standard-error line so far, once every line sent before has been passed on.
  [[nodiscard]] std::string LastError() {
    // Polls every 5 ms, at most 200 times, so a slow sink holds the caller for about a second and
    // no longer. An empty queue shows that the last event was popped, not that its text was
    // stored, hence the short pause after the loop.
    for (int i = 0; i < 200 && local_.Size() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the last one popped
    std::lock_guard lock(mu_);
    return last_error_;
  }

 private:
  events::Subscription& sink_;
  const std::string preview_;
  events::Subscription local_{events::kSubscriptionCapacity};
  std::mutex mu_;
  std::string last_error_;  // guarded by mu_
  // Declared last because members are initialized in declaration order and the thread uses the
  // others as soon as it starts.
  std::thread thread_;
};

// Repository 7 with preview "pr-5" under "/work" gives "/work/repo-7-pr-5". The clone and the
// teardown both get their path here; if the format changed, a teardown would no longer find the
// clones made before.
std::string PreviewCloneDir(std::int64_t repo_id, std::string_view preview,
                            std::string_view work_dir) {
  return fmt::format("{}/repo-{}-{}", work_dir, repo_id, preview);
}

// Claims the row, runs the job and gives the claim back whether the job succeeded or failed. A
// refused claim ends with success, so it does not count as a failed job, while a store error is
// returned before anything has run.
model::Status Worker::processPreview(std::stop_token stop, std::int64_t key) {
  db::PreviewStore& store = database_.Previews();
  const std::int64_t id = db::PreviewIdOfKey(key);
  const std::string instance =
      fencing_instance_.empty() ? std::string(kLocalInstance) : fencing_instance_;
  // The claim's expiry is now plus the lease: at 1,000,000 with a lease of 60,000 it is 1,060,000.
  // The lease's count is added to milliseconds, so its unit has to match.
  model::Result<bool> claimed =
      store.Claim(id, instance, nowMillis(), nowMillis() + preview_lease_.count(), preview_caps_);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) {
    // A later pass queues it again.
    logging::Logf(
        "Worker {} skipping job of preview {}: another instance holds it or the job "
        "caps are reached",
        id_, id);
    return {};
  }
  model::Status result = previewJob(stop, id);
  // A failed release is only logged, so that the caller still gets the job's own result.
  if (model::Status s = store.Release(id, instance); !s) {
    logging::Logf("Worker {}: {}", id_, s.error().message);
  }
  return result;
}

// Chooses the work by the row's status as it is now, not as it was when the job was queued. A row
// that is missing or gone, or whose status is none of those below, ends the job with success and
// no effect.
model::Status Worker::previewJob(std::stop_token stop, std::int64_t id) {
  db::PreviewStore& store = database_.Previews();
  model::Result<std::optional<db::Preview>> got = store.GetById(id);
  if (!got) return std::unexpected(got.error());
  if (!*got || (*got)->Gone()) return {};
  db::Preview preview = std::move(**got);
  model::Result<model::Repo> parent = repo_store_.Get(preview.repo_id);
  if (!parent) return std::unexpected(parent.error());
  logging::Logf("Worker {} processing job of preview {} of repo {}", id_, preview.name,
                preview.repo_id);
  if (preview.status == model::kStatusDeleted) return previewAction(stop, preview, *parent);
  if (preview.status == model::kStatusStopped) return previewAction(stop, preview, *parent);
  // A row still marked as deploying comes from a job that did not finish; it is deployed again
  // from the first step.
  if (preview.status == model::kStatusNeedToDeploy || preview.status == model::kStatusDeploying) {
    return deployPreview(stop, preview, *parent);
  }
  return {};
}

// Returns the event together with whether the sink took it; the job hands both to closeDeployment.
// The parent is copied first, so the preview's status, image and error are laid over the copy and
// the caller's record stays as it was.
std::pair<events::EventPtr, bool> Worker::sendPreview(const db::Preview& preview,
                                                      const model::Repo& parent,
                                                      std::string_view type) {
  // The record shows the preview's state; the event goes under the preview's key.
  auto shown = std::make_shared<model::Repo>(parent);
  shown->status = preview.status;
  shown->image_tag = preview.image_tag;
  shown->last_error = preview.last_error;
  auto event = std::make_shared<const events::Event>(events::NewEvent(
      events::EventType(type), preview.Key(),
      events::Data{{"preview", preview.name}, {"repo", events::RepoRef(std::move(shown))}}));
  const bool queued = event_sink_.Push(event, {}, executor::kSinkWait);
  return {std::move(event), queued};
}

// Fills the preview's directory by running three git commands in order, ending at the first
// failure. dir is an output: it is set once the URL policy has let the address through, and the
// later steps find the clone by it.
model::Status Worker::clonePreview(std::stop_token stop, const db::Preview& preview,
                                   const model::Repo& parent, std::chrono::seconds limit,
                                   PreviewTee& tee, std::string& dir) {
  if (std::optional<std::string> refused = destinations_.url_policy.CheckLocal(parent.repo_url)) {
    return model::Fail(*refused);
  }
  dir = PreviewCloneDir(parent.id, preview.name, destinations_.work_dir);
  std::error_code ec;
  // git clone refuses a directory that is not empty, so what an earlier job left goes first. A
  // path that does not exist is no error for remove_all.
  std::filesystem::remove_all(dir, ec);
  if (ec) return model::Fail(fmt::format("failed to remove old clone {}: {}", dir, ec.message()));
  // mkdir creates one level and fails on an existing path, so work_dir must already be there, and
  // a directory that reappeared after the removal is refused instead of reused.
  if (::mkdir(dir.c_str(), 0777) != 0) {
    return model::Fail(
        fmt::format("failed to create clone directory {}: {}", dir, base::ErrnoText(errno)));
  }
  std::vector<std::string> env;
  // With these two set, git gives up an HTTP transfer that stays below the speed limit for the
  // given time, instead of hanging on a stalled server.
  addUnlessSet(env, "GIT_HTTP_LOW_SPEED_LIMIT", kGitLowSpeedLimit);
  addUnlessSet(env, "GIT_HTTP_LOW_SPEED_TIME", kGitLowSpeedTime);
  for (std::string& entry : destinations_.url_policy.GitEnvironment()) {
    env.push_back(std::move(entry));
  }
  // The ref was checked when it was stored (no leading "-"); "--" keeps it off the options
  // all the same.
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> commands = {
      {"clone", {"clone", "--", parent.repo_url, dir}},
      {"fetch", {"-C", dir, "fetch", "origin", "--", preview.ref}},
      {"checkout", {"-C", dir, "checkout", "--detach", "FETCH_HEAD"}},
  };
  // The ref gets a fetch of its own because a plain clone brings only branches and tags.
  // FETCH_HEAD then names what that fetch brought, so the checkout works the same for a branch, a
  // tag or another kind of ref.
  for (const auto& [what, args] : commands) {
    // The limit holds for each command by itself: with 300 s, the three together may take up to
    // 900 s. The tags set here are the ones PreviewTee looks for.
    const executor::ChildSpec spec{.cmd = "git",
                                   .args = args,
                                   .stdin_text = std::nullopt,
                                   .tag_key = "stream",
                                   .stdout_tag = "stdout",
                                   .stderr_tag = "stderr",
                                   .time_limit = limit,
                                   .extra_env = env,
                                   .redact_url_passwords = true};
    auto ran = executor::RunChild(stop, tee.sink(), preview.Key(), spec);
    if (!ran) {
      if (ran.error().timed_out) {
        return model::Fail(fmt::format("git {} timed out after {}s", what, limit.count()));
      }
      // When git could not be started there are no words of its own to quote, so the executor's
      // error is returned unchanged.
      if (ran.error().at_start) return std::unexpected(std::move(ran.error().error));
      const std::string said = tee.LastError();
      return model::Fail(said.empty()
                             ? fmt::format("git {} failed: {}", what, ran.error().error.message)
                             : fmt::format("git {} failed: {}", what, said));
    }
  }
  // Reached only after all three commands have succeeded; its status becomes the result of the
  // clone step.
  return forgetURLPassword(parent, dir);
}

// Marks the row as deploying, runs the steps from the checks to the rollout, then stores and
// announces the outcome. The row is written only while it still has the status this job expects,
// so a client's change made meanwhile is never overwritten. preview is taken by value because the
// steps fill in its commit and image.
model::Status Worker::deployPreview(std::stop_token stop, db::Preview preview,
                                    const model::Repo& parent) {
  db::PreviewStore& store = database_.Previews();
  // Kept apart because preview.status is overwritten below, while the conditional update must
  // compare the row with the status first read.
  const std::string read = preview.status;
  if (read == model::kStatusDeploying) {
    // A job that did not end (its instance stopped): its rows are over.
    if (auto rows = deployments_.List(preview.Key()); rows) {
      // Only rows still marked as running are closed, so finished history stays as it is. If the
      // list cannot be read, the deployment goes on without this tidying.
      for (db::Deployment& row : *rows) {
        if (row.state != db::kDeploymentRunning) continue;
        row.state = std::string(db::kDeploymentInterrupted);
        row.log = std::string(db::kInterruptedLog);
        (void)deployments_.Close(row);
      }
    }
  }
  preview.status = model::kStatusDeploying;
  model::Result<bool> began = store.UpdateIfStatus(preview, read, model::Time::Now());
  if (!began) return std::unexpected(began.error());
  if (!*began) return {};  // a client changed it since the job was queued
  // Set to true below when a conditional write finds the status changed; it is cleared here so
  // that an earlier job's answer does not carry over.
  superseded_ = false;

  // The keyed record carries the job through the shared parts: history, saving, job log.
  model::Repo keyed = parent;
  // The negated id files the history under the preview; with the parent's own id the row would
  // land in the repository's history.
  keyed.id = preview.Key();
  keyed.status = preview.status;
  keyed.image_tag = preview.image_tag;
  keyed.last_error.reset();
  db::Deployment row = openDeployment(keyed, db::kDeploymentKindBuild,
                                      fmt::format("preview {} at {}", preview.name, preview.ref));
  const auto started = sendPreview(preview, parent, events::kDeployStarted);

  PreviewTee tee(event_sink_, preview.name);
  // The steps pass their results on through this state: the clone sets dir, the commit step image,
  // the dockerfile step port, and the build, push and apply steps read them. The lambdas hold it
  // by reference, so it has to live until RunSteps returns.
  DeployState state{.kubectl = k8s::NewKubectlClient(namespace_, kubeconfig_)};
  const std::int64_t key = preview.Key();
  Steps steps;
  // Runs first, so that a record with a NUL in one of its fields is refused before any command
  // gets to use it.
  steps.push_back({"check",
                   Outcome::kCloneFailed,
                   {},
                   [&parent](std::stop_token, std::chrono::seconds) -> model::Status {
                     if (auto refused = model::NulFieldError(parent)) return model::Fail(*refused);
                     return {};
                   }});
  steps.push_back(variablesStep(parent, state));
  steps.push_back({"clone", Outcome::kCloneFailed, timeouts_.clone,
                   [&](std::stop_token s, std::chrono::seconds limit) {
                     return clonePreview(s, preview, parent, limit, tee, state.dir);
                   }});
  // Has to follow the clone, since the commit is read from it, and come before the build, since
  // the commit is part of the image's tag. Each commit thus gets a tag of its own.
  steps.push_back({"commit",
                   Outcome::kCloneFailed,
                   {},
                   [&](std::stop_token, std::chrono::seconds) -> model::Status {
                     model::Result<std::string> commit = shortCommit(state.dir);
                     if (!commit) return std::unexpected(std::move(commit.error()));
                     preview.commit = *commit;
                     state.image =
                         previewImage(parent, destinations_.image_prefix, preview.name, *commit);
                     return {};
                   }});
  steps.push_back({"dockerfile",
                   Outcome::kBuildFailed,
                   {},
                   [&](std::stop_token, std::chrono::seconds) -> model::Status {
                     // With the setting on and a repository of the Dockerfile type, the clone's
                     // own file is used and its exposed port is kept for the manifest. Otherwise a
                     // Dockerfile is created for the type and the port keeps its default.
                     if (destinations_.repo_dockerfile && parent.type == image::kTypeDockerfile) {
                       model::Result<std::string> own = image::ReadRepoDockerfile(state.dir);
                       if (!own) return std::unexpected(std::move(own.error()));
                       state.port = image::ExposedPort(*own);
                       return {};
                     }
                     return image::CreateDockerfile(state.dir, parent.type);
                   }});
  steps.push_back({"build", Outcome::kBuildFailed, timeouts_.build,
                   [&](std::stop_token s, std::chrono::seconds limit) {
                     return image::Build(s, tee.sink(), key, state.image, state.dir, limit);
                   }});
  steps.push_back({"push", Outcome::kPushFailed, timeouts_.push,
                   [&](std::stop_token s, std::chrono::seconds limit) {
                     return image::Push(s, tee.sink(), key, state.image, limit);
                   }});
  // Stores the image before the cluster is touched. If a client has asked for a stop or a teardown
  // meanwhile, the update finds another status and the step fails, so the apply does not bring the
  // preview up against that wish.
  steps.push_back({"record image",
                   Outcome::kApplyFailed,
                   {},
                   [&](std::stop_token, std::chrono::seconds) -> model::Status {
                     preview.image_tag = state.image;
                     keyed.image_tag = state.image;
                     model::Result<bool> written =
                         store.UpdateIfStatus(preview, model::kStatusDeploying, model::Time::Now());
                     if (!written) return std::unexpected(written.error());
                     if (!*written) {
                       superseded_ = true;
                       return model::Fail("the preview's status was changed during the job");
                     }
                     return {};
                   }});
  steps.push_back(
      {"apply", Outcome::kApplyFailed, timeouts_.apply,
       [&](std::stop_token s, std::chrono::seconds limit) {
         // Settings belong to the repository, so they are looked up by the parent's id, not by the
         // preview's negative key. Reading them here picks up changes made while the image was
         // being built.
         model::Result<model::AppSettings> settings = database_.AppSettings().Get(parent.id);
         if (!settings) return model::Status(std::unexpected(settings.error()));
         const std::string manifest = k8s::GeneratePreviewManifest(
             parent, preview.name, state.image, destinations_.ingress_domain, *settings,
             destinations_.tls_issuer, {.variables = state.variables, .port = state.port});
         return state.kubectl.ApplyManifest(s, tee.sink(), key, manifest, limit);
       }});
  // Without this step a deployment counts as done once the manifest is applied; with it, the job
  // also waits for the rollout. A timeout of zero leaves the step out.
  if (lifecycle_.actions.on && lifecycle_.actions.rollout_timeout.count() > 0) {
    steps.push_back({"rollout", Outcome::kApplyFailed, lifecycle_.actions.rollout_timeout,
                     [&](std::stop_token s, std::chrono::seconds limit) {
                       return k8s::WaitForRollout(s, tee.sink(), state.kubectl, key,
                                                  k8s::PreviewAppName(parent, preview.name), limit);
                     }});
  }
  const StepsResult done = RunSteps(stop, steps);
  tee.Drain();  // its lines come before the job's end

  // A step that failed or was cut off by the stop token leads to the error status alike; the token
  // is not looked at here.
  preview.status = done ? model::kStatusDeployed : model::kStatusErr;
  preview.last_error.reset();
  // The text is stored and sent to clients, and it may quote git's own output, so URLs in it are
  // redacted first.
  if (!done) preview.last_error = model::RedactURLsInText(done.error().error.message);
  // previewAction scales down only a preview marked this way. After a failure the field keeps its
  // earlier value, because the last applied state may still be running.
  if (done) preview.applied = std::string(db::kPreviewAppliedRunning);
  // Once superseded, the row belongs to the client's newer request and is not written again.
  // Otherwise the same condition on the status guards this write too, and a false answer means the
  // change came after the image was recorded.
  model::Result<bool> written =
      superseded_ ? model::Result<bool>(false)
                  : store.UpdateIfStatus(preview, model::kStatusDeploying, model::Time::Now(),
                                         /*finish=*/true);
  if (!written) logging::Logf("Worker {}: {}", id_, written.error().message);
  if (written && !*written) superseded_ = true;
  // The status as stored: a client's teardown or stop, or one more job a redeploy asked for.
  if (model::Result<std::optional<db::Preview>> now = store.GetById(preview.id); now && *now) {
    if (superseded_) {
      (*now)->last_error = preview.last_error;
      (*now)->image_tag = preview.image_tag;
    }
    // The closing event and the history row show what is really stored: if a client set the
    // preview to stopped during the job, that is sent instead of this job's own status.
    preview.status = (*now)->status;
  }
  keyed.status = preview.status;
  keyed.image_tag = preview.image_tag;
  keyed.last_error = preview.last_error;
  const auto finished =
      sendPreview(preview, parent, done ? events::kDeploySuccess : events::kDeployError);
  closeDeployment(row, keyed, started, finished);
  // The clone stays until the teardown, as a record's does until its delete.
  if (!done) return std::unexpected(done.error().error);
  logging::Logf("Worker {} deployed preview {} of repo {} at {}", id_, preview.name, parent.id,
                preview.commit.value_or(""));
  return {};
}

// Carries out a teardown or a stop, chosen by the row's status. What has been reached is recorded
// in applied, while the status stays as the client set it, so a failed action is tried again by a
// later job.
model::Status Worker::previewAction(std::stop_token stop, db::Preview preview,
                                    const model::Repo& parent) {
  db::PreviewStore& store = database_.Previews();
  const bool teardown = preview.status == model::kStatusDeleted;
  const std::string_view done_state =
      teardown ? db::kPreviewAppliedDeleted : db::kPreviewAppliedScaledToZero;
  // A job queued twice ends here the second time, without a history row or events.
  if (preview.applied == done_state) return {};
  const std::string app = k8s::PreviewAppName(parent, preview.name);
  const k8s::KubectlClient kubectl = k8s::NewKubectlClient(namespace_, kubeconfig_);
  const std::int64_t key = preview.Key();
  PreviewTee tee(event_sink_, preview.name);
  Steps steps;
  if (teardown) {
    steps.push_back({"delete", Outcome::kApplyFailed, timeouts_.apply,
                     [&](std::stop_token s, std::chrono::seconds limit) {
                       // Resources are found by their app label, not by name, so each listed kind
                       // is covered by one command. Because of --ignore-not-found, a teardown that
                       // is run again succeeds on what is already gone.
                       return kubectl.Run(s, tee.sink(), key,
                                          {"delete", "deployment,service,configmap,ingress,secret",
                                           "-l", "app=" + app, "--ignore-not-found"},
                                          "delete", limit);
                     }});
    // Comes after the cluster's delete, so a failure there leaves the clone in place. The path is
    // computed when the step is built and kept in the lambda; a preview that was never cloned
    // passes, as removing a missing path is no error.
    steps.push_back({"remove clone",
                     Outcome::kApplyFailed,
                     {},
                     [dir = PreviewCloneDir(parent.id, preview.name, destinations_.work_dir)](
                         std::stop_token, std::chrono::seconds) -> model::Status {
                       std::error_code ec;
                       std::filesystem::remove_all(dir, ec);  // a link is removed, not followed
                       if (ec) {
                         return model::Fail(
                             fmt::format("failed to remove clone {}: {}", dir, ec.message()));
                       }
                       return {};
                     }});
  } else if (preview.applied == db::kPreviewAppliedRunning) {
    // Needed only for a preview recorded as running. For one that never got that far the step list
    // stays empty, RunSteps succeeds at once and the preview is recorded as scaled to zero.
    steps.push_back({"scale", Outcome::kApplyFailed, timeouts_.apply,
                     [&](std::stop_token s, std::chrono::seconds limit) {
                       return kubectl.Run(s, tee.sink(), key,
                                          {"scale", "deployment/" + app, "--replicas=0"}, "scale",
                                          limit);
                     }});
  }
  model::Repo keyed = parent;
  keyed.id = key;
  keyed.status = preview.status;
  keyed.image_tag = preview.image_tag;
  keyed.last_error.reset();
  // The preview's note, if it has one, becomes the history row's text; otherwise a fixed text for
  // the kind of action is used.
  db::Deployment row =
      openDeployment(keyed, teardown ? kKindDelete : kKindStop,
                     preview.note.value_or(teardown ? "preview torn down" : "repository stopped"));
  superseded_ = false;
  const auto started = sendPreview(preview, parent, events::kDeployStarted);
  const StepsResult done = RunSteps(stop, steps);
  tee.Drain();
  // The status the row must still have at the final write. If a client asks for a redeploy during
  // a stop, the row no longer matches and the newer request stands.
  const std::string expected = preview.status;
  preview.last_error.reset();
  if (done) {
    // Set only on success. After a failure applied keeps its old value, so the early return above
    // does not skip the next attempt.
    preview.applied = std::string(done_state);
  } else {
    preview.last_error = model::RedactURLsInText(done.error().error.message);
  }
  keyed.last_error = preview.last_error;
  const auto finished =
      sendPreview(preview, parent, done ? events::kDeploySuccess : events::kDeployError);
  // The row first: once the store says the preview is gone, its history is complete. A
  // crash in between runs the teardown once more, which finds nothing left to delete.
  closeDeployment(row, keyed, started, finished);
  // Cut off by the service's stop: not a failure to wait for, the next start goes on.
  if (done || !stop.stop_requested()) {
    // Writes both outcomes, the reached state or the error. When the service's stop cut the action
    // off nothing is written, so the row still asks for it. A false answer needs no handling, as
    // the client's newer status is to stay.
    model::Result<bool> written = store.UpdateIfStatus(preview, expected, model::Time::Now());
    if (!written) logging::Logf("Worker {}: {}", id_, written.error().message);
  }
  if (!done) return std::unexpected(done.error().error);
  logging::Logf("Worker {} {} preview {} of repo {}", id_, teardown ? "tore down" : "stopped",
                preview.name, parent.id);
  return {};
}

}  // namespace korvane::worker
