#pragma once

#include <string_view>

namespace korvane::cli {

// The project version from the build (CMake's project version).
extern const std::string_view kVersion;
// The git revision the binary was built from: a short commit hash, with "-dirty" when
// tracked files had uncommitted changes, or "unknown" outside a git checkout.
[[nodiscard]] std::string_view Revision();

}  // namespace korvane::cli
