#include "internal/worker/log_saver.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "internal/db/fence.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"

namespace korvane::worker {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `until` or a stop; false on stop.
bool pause(std::stop_token stop, Clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, stop, until, [] { return false; }) && !stop.stop_requested();
}

void run(std::stop_token stop, const JobLog& log, db::Database& database,
         std::int64_t deployment_id, std::int64_t repo_id, model::Time opened_at) {
  const db::DeploymentStore& store = database.Deployments();
  std::uint64_t saved = 0;  // JobText::recorded of the text last written
  Clock::time_point last = Clock::now() - LogSaver::kMinGap;
  bool failing = false;
  while (!stop.stop_requested()) {
    if (!log.WaitJobGrowth(repo_id, opened_at, saved + LogSaver::kChunkBytes,
                           Clock::now() + LogSaver::kInterval, stop)) {
      return;  // the job log is closed: nothing more comes
    }
    if (stop.stop_requested()) return;
    std::optional<JobText> job = log.Job(repo_id);
    if (!job || job->started_at.UnixNanos() < opened_at.UnixNanos()) continue;  // not begun
    if (!job->running) return;  // ended: its close writes the whole log
    if (job->recorded == saved) continue;
    if (Clock::now() < last + LogSaver::kMinGap) {
      if (!pause(stop, last + LogSaver::kMinGap)) return;
      job = log.Job(repo_id);  // what came meanwhile goes in too
      if (!job || !job->running) return;
    }
    model::Result<bool> written = store.SaveLog(deployment_id, db::kDeploymentRunning, job->text);
    last = Clock::now();
    if (!written) {
      // Said once per outage; the next chunk tries again.
      if (!failing) logging::Logf("Log saver of repo {}: {}", repo_id, written.error().message);
      failing = true;
      continue;
    }
    failing = false;
    saved = job->recorded;
    if (!*written) return;  // the row is closed or gone
  }
}

}  // namespace

LogSaver::LogSaver(const JobLog& log, db::Database& database, std::int64_t deployment_id,
                   std::int64_t repo_id, model::Time opened_at)
    : thread_([&log, &database, deployment_id, repo_id, opened_at,
               fence = db::CurrentFence()](std::stop_token stop) {
        // The job's writes from this thread are fenced as its own are.
        const db::FenceScope fenced(fence);
        run(stop, log, database, deployment_id, repo_id, opened_at);
      }) {}

void LogSaver::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvane::worker
