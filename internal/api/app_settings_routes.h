#pragma once

#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/api/router.h"
#include "internal/api/services.h"

namespace korvane::api {

inline constexpr std::string_view kSettingsPattern = "/api/repos/{id}/settings";
inline constexpr std::string_view kScalePattern = "/api/repos/{id}/scale";

// GET .../settings: 200 with every setting at its effective value (model::ToJSON).
[[nodiscard]] Reply getSettings(const Services& services, const Call& call);
// PATCH .../settings: the fields of the body changed, all or none (see PatchSettings); 200
// with the result, "settings_updated" published. With CLUSTER_LIFECYCLE=on a change asks for
// the manifests to be applied again (a replica count alone: a scale). 409 for a deleted record
// and for a domain another app holds.
[[nodiscard]] Reply patchSettings(const Services& services, const Call& call);
// POST .../scale {"replicas": n}: served with CLUSTER_LIFECYCLE=on only (else 400 "Invalid
// action"); the count stored and carried out by kubectl scale; 200 with the settings.
[[nodiscard]] Reply scaleRepo(const Services& services, const Call& call);

}  // namespace korvane::api
