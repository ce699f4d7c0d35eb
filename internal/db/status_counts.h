#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/model/error.h"

namespace korvane::db {

// The number of repositories in each stored status, in ascending order of the status text.
// Errors: "failed to count repos by status: <cause>".
[[nodiscard]] model::Result<std::vector<std::pair<std::string, std::int64_t>>> CountByStatus(
    Database& db);

}  // namespace korvane::db
