#pragma once

#include <string>
#include <string_view>

#include "internal/config/settings.h"
#include "internal/model/app_settings.h"
#include "internal/model/repo.h"

namespace korvane::k8s {

// Every Ingress host is "repo-<id>." followed by this domain unless INGRESS_DOMAIN names
// another.
inline constexpr std::string_view kIngressBaseDomain = config::kDefaultIngressDomain;

// "repo-<id>-<last URL piece, ASCII lower case>" when that is a DNS-1035 label (at most 63
// characters); otherwise "repo-<id>-" and names::SafePiece of the piece, cut to 63 characters,
// without a trailing "-". The name always begins with "repo-", so a piece that begins with a
// digit needs no change of its own.
[[nodiscard]] std::string GetAppName(const model::Repo& repo);
// 80 for "nodejs", 8000 for "python", 8080 otherwise.
[[nodiscard]] int getAppPort(const model::RepoType& repo_type);
// The settings of an app that has none: the manifests as they always were.
inline const model::AppSettings kDefaultAppSettings{};

// The Deployment takes the settings' replicas, resources and health check (see app_shape.h).
[[nodiscard]] std::string GenerateDeploymentManifest(
    const model::Repo& repo, const std::string& image_name,
    const model::AppSettings& settings = kDefaultAppSettings);
[[nodiscard]] std::string GenerateConfigMapManifest(const model::Repo& repo);
// The first host is "repo-<id>.<domain>", then the settings' domains, one rule each; with the
// settings' TLS and `tls_issuer` (TLS_CLUSTER_ISSUER) set, the cert-manager annotation and a
// tls section for every host.
[[nodiscard]] std::string GenerateIngressManifest(
    const model::Repo& repo, std::string_view domain = kIngressBaseDomain,
    const model::AppSettings& settings = kDefaultAppSettings, std::string_view tls_issuer = {});
// Deployment+Service, "\n---\n", ConfigMap, "\n---\n", Ingress (with `domain`).
[[nodiscard]] std::string GenerateFullManifest(
    const model::Repo& repo, const std::string& image_name,
    std::string_view domain = kIngressBaseDomain,
    const model::AppSettings& settings = kDefaultAppSettings, std::string_view tls_issuer = {});

// A text for a place inside double quotes: backslash and double quote escaped, line feed,
// carriage return and tab as \n, \r, \t, other control bytes as \xNN; of the characters past
// ASCII, those that YAML does not read as printable (C1 controls as \xNN; U+2028, U+2029,
// U+FEFF, U+FFFE, U+FFFF as \uNNNN) escaped too, and bytes that are not UTF-8 as \ufffd.
[[nodiscard]] std::string EscapeQuoted(std::string_view text);
// A text for a place without quotes: unchanged when made of ASCII letters, digits and
// "-._/:" and ending with a letter or digit; otherwise quoted and escaped as above.
[[nodiscard]] std::string PlainScalar(std::string_view text);

}  // namespace korvane::k8s
