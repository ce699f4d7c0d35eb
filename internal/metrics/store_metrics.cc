/*
 * Passes the stores' error and commit reports on to a registry's counters and histograms, through
 * a single observer registered with the stores.
 */
#include "internal/metrics/store_metrics.h"

#include <chrono>
#include <cstddef>

#include "internal/db/observer.h"
#include "internal/metrics/hooks.h"

namespace korvane::metrics {
namespace {

class RegistryObserver final : public db::StoreObserver {
 public:
  explicit RegistryObserver(Registry& registry) : registry_(registry) {}

  void OnStoreError(db::StoreOperation op) noexcept override {
    // Anything other than a read is counted as a write.
    registry_
        .StoreErrors(op == db::StoreOperation::kRead ? StoreOperation::kRead
                                                     : StoreOperation::kWrite)
        .Inc();
  }

  void OnGroupCommitted(std::size_t size,
                        std::chrono::steady_clock::duration took) noexcept override {
    // The bucket bounds are in seconds, so the duration is converted to fractional seconds first:
    // a 3 ms commit is observed as 0.003 and lands in the 0.005 bucket.
    registry_.db_commit_seconds.Observe(std::chrono::duration<double>(took).count());
    registry_.db_group_size.Observe(static_cast<double>(size));
  }

 private:
  Registry& registry_;
};

}  // namespace

void ObserveStores(Registry& registry) {
#if KORVANE_METRICS
  // Kept for the life of the process: the stores may report until the end.
  static RegistryObserver observer(registry);
  db::SetStoreObserver(&observer);
#else
  (void)registry;
#endif
}

}  // namespace korvane::metrics
