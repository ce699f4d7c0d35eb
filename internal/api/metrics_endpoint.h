#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/metrics/hooks.h"

namespace korvane::api {

// The route label values of the request metrics: the endpoint table's distinct patterns in
// table order, then "other" for everything the router answers itself.
[[nodiscard]] std::span<const std::string_view> MetricsRoutes();
// The index in MetricsRoutes of an endpoint's pattern; "other" for null.
[[nodiscard]] std::size_t MetricsRoute(const Endpoint* endpoint) noexcept;

// Counts one answered request: `endpoint` as routed (null: the router's own answer).
inline void recordRequest([[maybe_unused]] const Endpoint* endpoint,
                          [[maybe_unused]] std::string_view method,
                          [[maybe_unused]] unsigned status,
                          [[maybe_unused]] metrics::Stamp started) noexcept {
#if KORVANE_METRICS
  metrics::OnRequest(MetricsRoute(endpoint), method, status, started);
#endif
}
// GET /metrics: the text exposition of every metric.
[[nodiscard]] Reply getMetrics(const Services& services, const Call& call);

}  // namespace korvane::api
