// The step lists of the deployment jobs: a build (clone, Dockerfile, build, push, apply) and,
// with CLUSTER_LIFECYCLE=on, a rollback (apply an earlier image) and a change of the
// environment variables (apply the image the app runs, restart it). A new step is one more
// entry in its list, at its place in the order.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/executor/exec.h"
#include "internal/image/image.h"
#include "internal/image/repo_dockerfile.h"
#include "internal/k8s/kubectl.h"
#include "internal/k8s/manifests.h"
#include "internal/k8s/rollout.h"
#include "internal/model/redact.h"
#include "internal/worker/commit_id.h"
#include "internal/worker/worker.h"

namespace korvane::worker {
namespace {

using metrics::Outcome;

// "NAME=VALUE" unless the service's environment sets NAME itself.
void addUnlessSet(std::vector<std::string>& env, const char* name, std::string_view value) {
  if (std::getenv(name) == nullptr) env.push_back(fmt::format("{}={}", name, value));
}

// A record whose fields hold a NUL byte goes no further: no command may get it.
Step checkStep(const model::Repo& repo, Outcome failure) {
  return {"check", failure, {}, [&repo](std::stop_token, std::chrono::seconds) -> model::Status {
            if (std::optional<std::string> refused = model::NulFieldError(repo)) {
              return model::Fail(*refused);
            }
            return {};
          }};
}

}  // namespace

Steps Worker::deploymentSteps(model::Repo& repo, DeployState& state) {
  Steps steps;
  steps.push_back(checkStep(repo, Outcome::kCloneFailed));
  steps.push_back(variablesStep(repo, state));
  steps.push_back({"clone", Outcome::kCloneFailed, timeouts_.clone,
                   [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                     return cloneRepo(stop, repo, limit, state.dir);
                   }});
  if (lifecycle_.actions.on) {
    // The tag the build is pushed under beside ":latest": the clone's short commit hash.
    steps.push_back({"commit",
                     Outcome::kCloneFailed,
                     {},
                     [&state](std::stop_token, std::chrono::seconds) -> model::Status {
                       model::Result<std::string> tag = shortCommit(state.dir);
                       if (!tag) return std::unexpected(std::move(tag.error()));
                       state.unique_tag = std::move(*tag);
                       return {};
                     }});
  }
  steps.push_back(commitRecordStep(repo, state));
  steps.push_back({"dockerfile",
                   Outcome::kBuildFailed,
                   {},
                   [this, &repo, &state](std::stop_token, std::chrono::seconds) -> model::Status {
                     if (destinations_.repo_dockerfile && repo.type == image::kTypeDockerfile) {
                       // The repository's own, left as it is; the app's port from its EXPOSE.
                       model::Result<std::string> own = image::ReadRepoDockerfile(state.dir);
                       if (!own) return std::unexpected(std::move(own.error()));
                       state.port = image::ExposedPort(*own);
                       return {};
                     }
                     return image::CreateDockerfile(state.dir, repo.type);
                   }});
  steps.push_back({"build", Outcome::kBuildFailed, timeouts_.build,
                   [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                     state.image = image::generateImageName(repo, destinations_.image_prefix);
                     return image::Build(stop, event_sink_, repo.id, state.image, state.dir, limit);
                   }});
  steps.push_back({"push", Outcome::kPushFailed, timeouts_.push,
                   [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                     return image::Push(stop, event_sink_, repo.id, state.image, limit);
                   }});
  if (lifecycle_.actions.on) {
    steps.push_back({"tag", Outcome::kBuildFailed, timeouts_.push,
                     [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                       if (state.unique_tag.empty()) return model::Status();
                       const std::string latest = std::exchange(
                           state.image, image::taggedImageName(state.image, state.unique_tag));
                       return image::Tag(stop, event_sink_, repo.id, latest, state.image, limit);
                     }});
    steps.push_back({"push tag", Outcome::kPushFailed, timeouts_.push,
                     [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                       if (state.unique_tag.empty()) return model::Status();
                       return image::Push(stop, event_sink_, repo.id, state.image, limit);
                     }});
  }
  appendApplySteps(steps, repo, state);
  return steps;
}

Steps Worker::rollbackSteps(model::Repo& repo, DeployState& state) {
  Steps steps;
  steps.push_back(checkStep(repo, Outcome::kApplyFailed));
  steps.push_back(variablesStep(repo, state));
  steps.push_back(commitRecordStep(repo, state));
  appendApplySteps(steps, repo, state);
  return steps;
}

Steps Worker::envSteps(model::Repo& repo, DeployState& state) {
  Steps steps;
  steps.push_back(checkStep(repo, Outcome::kApplyFailed));
  steps.push_back(variablesStep(repo, state));
  appendApplySteps(steps, repo, state);
  steps.push_back({"remove secret", Outcome::kApplyFailed, timeouts_.apply,
                   [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                     if (!state.variables.empty()) return model::Status();
                     return state.kubectl.Run(
                         stop, event_sink_, repo.id,
                         {"delete", "secret", k8s::EnvSecretName(repo), "--ignore-not-found"},
                         "delete secret", limit);
                   }});
  steps.push_back({"rollout restart", Outcome::kApplyFailed, timeouts_.apply,
                   [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                     return state.kubectl.Run(
                         stop, event_sink_, repo.id,
                         {"rollout", "restart", "deployment/" + k8s::GetAppName(repo)},
                         "rollout restart", limit);
                   }});
  return steps;
}

void Worker::appendApplySteps(Steps& steps, model::Repo& repo, DeployState& state) {
  // The record names its image before the cluster gets it.
  steps.push_back({"record image",
                   Outcome::kApplyFailed,
                   {},
                   [this, &repo, &state](std::stop_token, std::chrono::seconds) {
                     repo.image_tag = state.image;
                     return writeRepo(repo, model::kStatusDeploying);
                   }});
  steps.push_back(
      {"apply", Outcome::kApplyFailed, timeouts_.apply,
       [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
         // The app's settings as they are at the apply.
         model::Result<model::AppSettings> settings = database_.AppSettings().Get(repo.id);
         if (!settings) return model::Status(std::unexpected(settings.error()));
         // Holds the variables' values: it goes to kubectl's input, never to a log.
         const std::string manifest = k8s::GenerateFullManifest(
             repo, state.image, destinations_.ingress_domain, *settings, destinations_.tls_issuer,
             {.variables = state.variables, .port = state.port});
         return state.kubectl.ApplyManifest(stop, event_sink_, repo.id, manifest, limit);
       }});
  if (lifecycle_.actions.on && lifecycle_.actions.rollout_timeout.count() > 0) {
    steps.push_back({"rollout", Outcome::kApplyFailed, lifecycle_.actions.rollout_timeout,
                     [this, &repo, &state](std::stop_token stop, std::chrono::seconds limit) {
                       return k8s::WaitForRollout(std::move(stop), event_sink_, state.kubectl,
                                                  repo.id, k8s::GetAppName(repo), limit);
                     }});
  }
}

model::Status Worker::cloneRepo(std::stop_token stop, const model::Repo& repo,
                                std::chrono::seconds limit, std::string& dir) {
  // The local-path rule again: a link on the way may point elsewhere since the registration,
  // and the record may be older than the rule.
  if (std::optional<std::string> refused = destinations_.url_policy.CheckLocal(repo.repo_url)) {
    return model::Fail(*refused);
  }
  dir = cloneDir(repo.id, destinations_.work_dir);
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
  for (std::string& entry : destinations_.url_policy.GitEnvironment())
    env.push_back(std::move(entry));
  // git gets the real URL; its output lines, which may quote it, show no password.
  const executor::ChildSpec spec{.cmd = "git",
                                 .args = {"clone", "--", repo.repo_url, dir},
                                 .stdin_text = std::nullopt,
                                 .tag_key = "stream",
                                 .stdout_tag = "stdout",
                                 .stderr_tag = "stderr",
                                 .time_limit = limit,
                                 .extra_env = std::move(env),
                                 .redact_url_passwords = true};
  auto cloned = executor::RunChild(stop, event_sink_, repo.id, spec);
  if (!cloned) {
    if (cloned.error().timed_out) {
      return model::Fail(fmt::format("git clone timed out after {}s", limit.count()));
    }
    return std::unexpected(std::move(cloned.error().error));
  }
  return forgetURLPassword(repo, dir);
}

// git keeps the URL it cloned from in .git/config, and the templates' `COPY . .` puts .git
// into the image that goes to the registry: a password there is replaced by "***" first. The
// file is edited here rather than through another git command, so the job runs git once as
// before; a value git had to escape differently is not found, and then the job stops rather
// than push the password.
model::Status Worker::forgetURLPassword(const model::Repo& repo, const std::string& dir) {
  const std::string shown = model::RedactedURL(repo.repo_url);
  if (shown == repo.repo_url) return {};
  const std::string path = dir + "/.git/config";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // not git's clone
  std::ifstream in(path, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  std::string config = read.str();
  bool replaced = false;
  for (std::size_t at = config.find(repo.repo_url); at != std::string::npos;
       at = config.find(repo.repo_url, at + shown.size())) {
    config.replace(at, repo.repo_url.size(), shown);
    replaced = true;
  }
  if (!replaced) {
    return model::Fail("failed to remove the URL's password from the clone: " + path +
                       " does not name the URL");
  }
  if (model::Status s = image::writeFile(path, config); !s) {
    return model::Fail("failed to remove the URL's password from the clone: " + s.error().message);
  }
  return {};
}

}  // namespace korvane::worker
