#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "internal/db/store.h"
#include "internal/model/time.h"
#include "internal/worker/job_log.h"

namespace korvane::worker {

// Writes a running job's lines, as the job log holds them, into its deployments row while the
// job runs, so that a process stopped mid-job leaves the row with its lines so far. A write
// is one statement replacing the row's log with the job's text (within the job log's bounds):
// once kChunkBytes of new lines have come, or kInterval after new lines came, and never
// sooner than kMinGap after the last one (a build flooding its output then costs a few writes
// a second, not one per 64 KiB). Only a row still "running" is written; the job's close
// writes the final log. One thread per saver; Stop (or the destructor) ends it.
class LogSaver {
 public:
  static constexpr std::uint64_t kChunkBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kInterval{1000};
  static constexpr std::chrono::milliseconds kMinGap{250};

  // The lines of the repository's job that began at `opened_at` or later go into row
  // `deployment_id`. `log` and `database` must outlive the saver.
  LogSaver(const JobLog& log, db::Database& database, std::int64_t deployment_id,
           std::int64_t repo_id, model::Time opened_at);
  LogSaver(const LogSaver&) = delete;
  LogSaver& operator=(const LogSaver&) = delete;
  ~LogSaver() { Stop(); }

  // Ends the thread (a write under way finishes first) and waits for it.
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace korvane::worker
