#pragma once

// The JSON texts the app_env statements of both backends take: one statement carries a whole
// change, so that it is written all or nothing.

#include <span>
#include <string>

#include "internal/db/records.h"

namespace korvane::db {

// [[name, secret (0 or 1), value], ...]
[[nodiscard]] std::string EnvSetsJSON(std::span<const EnvRow> set);
// [name, ...]
[[nodiscard]] std::string EnvNamesJSON(std::span<const std::string> names);
// [[repo_id, name, old value, new value], ...]
[[nodiscard]] std::string ResealJSON(std::span<const ResealedSecret> rows);

}  // namespace korvane::db
