#pragma once

// The rules an app's settings keep before they are stored: Kubernetes' quantity grammar, host
// names an Ingress takes, health-check paths. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::k8s {

// A Kubernetes quantity ("500m", "0.5", "1.5Gi", "2e3"): digits with at most one ".", then one
// of the suffixes m, k, M, G, T, P, E, Ki, Mi, Gi, Ti, Pi, Ei or e/E and a signed exponent.
// Its value in base units (cores or bytes); nothing for anything else, for a sign, and for a
// value past 10^18 (Kubernetes' int64 range with room), so that values compare exactly enough.
[[nodiscard]] std::optional<long double> ParseQuantity(std::string_view text);

// Why `name` (already lower case) is no host name an Ingress rule takes, or nothing: an RFC
// 1123 name of labels [a-z0-9] and "-" (not at a label's ends), at least two labels, each at
// most 63 bytes, at most 253 in all, no trailing dot, not an IPv4 address; "*." in front only
// when `allow_wildcard`.
[[nodiscard]] std::optional<std::string> CheckDomain(std::string_view name, bool allow_wildcard);

// Whether `name` is `base` or a name under it (a wildcard's "*." counts as a label).
[[nodiscard]] bool IsUnder(std::string_view name, std::string_view base);

// Why `path` is no health-check path, or nothing: it starts with "/", holds no control
// character or space, and is at most 1024 bytes.
[[nodiscard]] std::optional<std::string> CheckHealthPath(std::string_view path);

}  // namespace korvane::k8s
