#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/db/store.h"
#include "internal/model/error.h"
#include "internal/model/time.h"

namespace korvane::reconciler {

// IDs (ascending, each once) of the records with cluster work due at `now`: a stop, restart
// or delete (db::LifecycleStore::Pending), or the action a change of settings asks for
// (db::AppSettingsStore::Due).
[[nodiscard]] inline model::Result<std::vector<std::int64_t>> DueActions(db::Database& database,
                                                                         model::Time now) {
  model::Result<std::vector<std::int64_t>> due = database.Lifecycle().Pending(now);
  if (!due) return due;
  model::Result<std::vector<std::int64_t>> settings = database.AppSettings().Due(now);
  if (!settings) return settings;
  due->insert(due->end(), settings->begin(), settings->end());
  std::sort(due->begin(), due->end());
  due->erase(std::unique(due->begin(), due->end()), due->end());
  return due;
}

}  // namespace korvane::reconciler
