#include "internal/api/metrics_endpoint.h"

#include <algorithm>
#include <vector>

#include "internal/api/router.h"

namespace korvane::api {
namespace {

struct RouteTable {
  std::vector<std::string_view> names;  // distinct patterns, then "other"
  std::vector<std::size_t> of_row;      // per endpoint row: its index in names
};

// endpoints.cc checks at compile time that the patterns fit metrics::kMaxRoutes.
RouteTable makeTable() {
  RouteTable t;
  for (const Endpoint& row : Endpoints()) {
    std::size_t index = 0;
    while (index < t.names.size() && t.names[index] != row.pattern) ++index;
    if (index == t.names.size()) t.names.push_back(row.pattern);
    t.of_row.push_back(index);
  }
  t.names.push_back("other");
  return t;
}

const RouteTable& table() {
  static const RouteTable t = makeTable();  // the endpoint table never changes
  return t;
}

}  // namespace

std::span<const std::string_view> MetricsRoutes() { return table().names; }

std::size_t MetricsRoute(const Endpoint* endpoint) noexcept {
  const RouteTable& t = table();
  if (endpoint == nullptr) return t.names.size() - 1;
  const auto row = static_cast<std::size_t>(endpoint - Endpoints().data());
  return row < t.of_row.size() ? t.of_row[row] : t.names.size() - 1;
}

Reply getMetrics(const Services&, const Call&) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  reply.body = metrics::Scrape(MetricsRoutes());
  return reply;
}

}  // namespace korvane::api
