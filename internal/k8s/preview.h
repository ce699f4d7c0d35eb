#pragma once

// A preview environment's objects: its repository's manifests under the preview's own names.

#include <string>
#include <string_view>

#include "internal/k8s/manifests.h"
#include "internal/model/app_settings.h"
#include "internal/model/repo.h"

namespace korvane::k8s {

// The label every object of a preview carries, with the preview's name.
inline constexpr std::string_view kPreviewLabel = "preview";

// GetAppName(repo) with the preview after "repo-<id>-": "repo-<id>-<preview>-<piece>", cut to
// a label (at most 63 characters, no trailing "-").
[[nodiscard]] std::string PreviewAppName(const model::Repo& repo, std::string_view preview);
// "repo-<id>-<preview>.<domain>": one level under the domain, so that one wildcard record and
// certificate cover every preview.
[[nodiscard]] std::string PreviewHost(const model::Repo& repo, std::string_view preview,
                                      std::string_view domain);
// `manifest`, the repository's manifests as GenerateFullManifest makes them (with settings
// that name no domain), made the preview's: every object named PreviewAppName (its "-env"
// Secret too), the Ingress host PreviewHost, and a label "preview: <name>" beside each
// "repo-id" label. The ConfigMap's data keeps the repository's values.
[[nodiscard]] std::string PreviewManifest(std::string_view manifest, const model::Repo& repo,
                                          std::string_view preview, std::string_view domain);

// The preview's full manifest: GenerateFullManifest of its repository with `image` and the
// repository's settings but their domains, made the preview's by PreviewManifest.
[[nodiscard]] std::string GeneratePreviewManifest(const model::Repo& repo, std::string_view preview,
                                                  const std::string& image, std::string_view domain,
                                                  model::AppSettings settings,
                                                  std::string_view tls_issuer,
                                                  const ManifestExtras& extras);

}  // namespace korvane::k8s
