#pragma once

#include <span>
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

// The Deployment takes the settings' replicas, resources and health check (see app_shape.h);
// `port` above 0 replaces the kind's (an image built with the repository's own Dockerfile).
[[nodiscard]] std::string GenerateDeploymentManifest(
    const model::Repo& repo, const std::string& image_name,
    const model::AppSettings& settings = kDefaultAppSettings, int port = 0);
[[nodiscard]] std::string GenerateConfigMapManifest(const model::Repo& repo);
// The first host is "repo-<id>.<domain>", then the settings' domains, one rule each; with the
// settings' TLS and `tls_issuer` (TLS_CLUSTER_ISSUER) set, the cert-manager annotation and a
// tls section for every host.
[[nodiscard]] std::string GenerateIngressManifest(
    const model::Repo& repo, std::string_view domain = kIngressBaseDomain,
    const model::AppSettings& settings = kDefaultAppSettings, std::string_view tls_issuer = {});
// An app's environment variables in the cluster (env_secret.cc): the Secret "<app>-env" that
// holds them all (plain and secret alike, so no value sits in the ConfigMap) and the envFrom
// entry that hands it to the container. An app without variables gets neither.
// One variable with its value in the clear (the Secret's data carries it in base64).
struct EnvVar {
  std::string name{};  // [A-Za-z_][A-Za-z0-9_]*
  std::string value{};
};

// "<app name>-env".
[[nodiscard]] std::string EnvSecretName(const model::Repo& repo);

// The Secret: type Opaque, labelled like the other objects, each variable a quoted key (so
// that a name such as "on" stays a text) with its value in base64, in the order given.
[[nodiscard]] std::string GenerateEnvSecretManifest(const model::Repo& repo,
                                                    std::span<const EnvVar> variables);

// `deployment` (a Deployment manifest) with "envFrom: [{secretRef: {name: <secret>}}]" put
// right after its container's env list; unchanged when it has none.
[[nodiscard]] std::string WithEnvFrom(std::string deployment, std::string_view secret);

// What an app adds to its manifests beyond its record and settings; left at their defaults,
// the manifests are the same as ever.
struct ManifestExtras {
  // Its environment variables: the Secret "<app>-env" holding them comes first (and
  // "\n---\n"), and the container takes it through envFrom.
  std::span<const EnvVar> variables{};
  int port = 0;  // above 0: the container's port instead of the kind's
};

// Deployment+Service, "\n---\n", ConfigMap, "\n---\n", Ingress (with `domain`), shaped by the
// settings, with `extras`.
[[nodiscard]] std::string GenerateFullManifest(
    const model::Repo& repo, const std::string& image_name,
    std::string_view domain = kIngressBaseDomain,
    const model::AppSettings& settings = kDefaultAppSettings, std::string_view tls_issuer = {},
    const ManifestExtras& extras = {});

// A text for a place inside double quotes: backslash and double quote escaped, line feed,
// carriage return and tab as \n, \r, \t, other control bytes as \xNN; of the characters past
// ASCII, those that YAML does not read as printable (C1 controls as \xNN; U+2028, U+2029,
// U+FEFF, U+FFFE, U+FFFF as \uNNNN) escaped too, and bytes that are not UTF-8 as \ufffd.
[[nodiscard]] std::string EscapeQuoted(std::string_view text);
// A text for a place without quotes: unchanged when made of ASCII letters, digits and
// "-._/:" and ending with a letter or digit; otherwise quoted and escaped as above.
[[nodiscard]] std::string PlainScalar(std::string_view text);

}  // namespace korvane::k8s
