#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/db/store.h"
#include "internal/metrics/metrics.h"

namespace korvane::metrics {

// Reads the repository counts by status from the store into a registry, at once and then
// every `interval`, on a thread of its own, so that a scrape never waits for the store: while
// the store is locked (by another process, say) a scrape shows the last counts read. A read
// that fails keeps them. Stops and joins when destroyed.
class RepoCountRefresher {
 public:
  RepoCountRefresher(db::Database& db, Registry& registry,
                     std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~RepoCountRefresher();
  RepoCountRefresher(const RepoCountRefresher&) = delete;
  RepoCountRefresher& operator=(const RepoCountRefresher&) = delete;

  // Ends the thread; the reads stop. Idempotent.
  void Stop();

 private:
  void run(std::stop_token stop);

  db::Database& db_;
  Registry& registry_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts once everything above exists
};

}  // namespace korvane::metrics
