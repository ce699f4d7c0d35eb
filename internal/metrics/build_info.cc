#include "build_info/revision.h"  // generated at every build: KORVANE_GIT_REVISION
#include "internal/metrics/metrics.h"

namespace korvane::metrics {

// The project's version (set by the build) and the source revision, as --version shows them.
std::string_view BuildVersion() { return KORVANE_VERSION; }
std::string_view BuildRevision() { return KORVANE_GIT_REVISION; }

}  // namespace korvane::metrics
