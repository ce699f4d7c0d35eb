#include "internal/metrics/metrics.h"

// Set by the build from the project's version and the source revision at configure time.
#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif
#ifndef KORVANE_REVISION
#define KORVANE_REVISION "unknown"
#endif

namespace korvane::metrics {

std::string_view BuildVersion() { return KORVANE_VERSION; }
std::string_view BuildRevision() { return KORVANE_REVISION; }

}  // namespace korvane::metrics
