#include "internal/metrics/repo_counts.h"

#include <algorithm>
#include <string_view>

#include "internal/db/store.h"
#include "internal/model/repo.h"

namespace korvane::metrics {

namespace {

// Every status a record can have, so that a status with no record shows 0 rather than no
// series.
constexpr std::string_view kKnownStatuses[] = {
    model::kStatusNeedToDeploy, model::kStatusDeploying,  model::kStatusDeployed, model::kStatusErr,
    model::kStatusStopped,      model::kStatusRestarting, model::kStatusDeleted,
};

}  // namespace

RepoCountRefresher::RepoCountRefresher(db::Database& db, Registry& registry,
                                       std::chrono::milliseconds interval)
    : db_(db),
      registry_(registry),
      interval_(interval),
      thread_([this](std::stop_token stop) { run(stop); }) {}

RepoCountRefresher::~RepoCountRefresher() { Stop(); }

void RepoCountRefresher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void RepoCountRefresher::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto counts = db::CountByStatus(db_)) {
      for (std::string_view status : kKnownStatuses) {
        const bool present = std::any_of(counts->begin(), counts->end(),
                                         [&](const auto& c) { return c.first == status; });
        if (!present) counts->emplace_back(std::string(status), 0);
      }
      std::sort(counts->begin(), counts->end());
      registry_.SetRepoCounts(std::move(*counts));
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace korvane::metrics
