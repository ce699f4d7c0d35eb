// A job under its claim's fence, on a database several instances share. Everything the job
// does on this thread is covered without the steps knowing: the stores' writes through the
// fence installed for the thread (db/fence.h), and every command through the start guard
// (executor/start_guard.h), which asks the database whether the claim still holds before
// the command starts. So a new step or lifecycle action is fenced as soon as it writes
// through a store or runs a command.
#include <memory>
#include <stop_token>
#include <utility>

#include "internal/db/fence.h"
#include "internal/executor/start_guard.h"
#include "internal/logging/log.h"
#include "internal/worker/worker.h"

namespace korvane::worker {

void Worker::SetFencing(std::string instance) {
  if (database_.Claims() != nullptr) fencing_instance_ = std::move(instance);
}

model::Status Worker::runFenced(std::stop_token stop, std::int64_t repo_id) {
  db::ClaimStore* claims = database_.Claims();
  if (fencing_instance_.empty() || claims == nullptr) return processJob(stop, repo_id);
  model::Result<std::optional<std::int64_t>> generation =
      claims->Generation(repo_id, fencing_instance_);
  if (!generation) return std::unexpected(generation.error());
  if (!*generation) {
    logging::Logf("Worker {} skipping job for repo {}: its claim is no longer this instance's", id_,
                  repo_id);
    return {};
  }
  // The job's own stop: the worker's, or the claim's loss, which kills the job's children.
  std::stop_source job;
  const std::stop_callback with_worker(stop, [&job] { job.request_stop(); });
  auto fence = std::make_shared<db::Fence>();
  fence->repo_id = repo_id;
  fence->instance = fencing_instance_;
  fence->generation = **generation;
  fence->on_lost = [job, repo_id]() mutable {
    logging::Logf("Stopped the job of repo {}: its claim is no longer this instance's", repo_id);
    job.request_stop();
  };
  const db::FenceScope fenced(fence);
  const executor::StartGuard guarded([claims, fence]() -> model::Status {
    model::Result<bool> holds = claims->Holds(*fence);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) {
      return std::unexpected(
          model::Error{db::FenceLostMessage(*fence), model::ErrorKind::kCancelled});
    }
    return {};
  });
  model::Status result = processJob(job.get_token(), repo_id);
  if (fence->lost) {
    logging::Logf("Worker {} ended the job of repo {}: its claim is no longer this instance's", id_,
                  repo_id);
  }
  return result;
}

}  // namespace korvane::worker
