#pragma once

// The stores' reports (internal/db/observer.h) counted into a registry.

#include "internal/metrics/metrics.h"

namespace korvane::metrics {

// From now on, counts the stores' failed statements (korvane_store_errors_total) and committed
// groups (korvane_db_commit_duration_seconds, korvane_db_group_size) into `registry`, which
// must outlive the stores. Called once at start: a later call keeps the first registry.
// Built with KORVANE_METRICS=0 it does nothing.
void ObserveStores(Registry& registry);

}  // namespace korvane::metrics
