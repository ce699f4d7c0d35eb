#include "internal/cli/build_info.h"

#include "build_info/revision.h"  // generated at every build: KORVANE_GIT_REVISION

namespace korvane::cli {

const std::string_view kVersion = KORVANE_VERSION;

std::string_view Revision() { return KORVANE_GIT_REVISION; }

}  // namespace korvane::cli
