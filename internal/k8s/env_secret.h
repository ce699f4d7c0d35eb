#pragma once

// An app's environment variables in the cluster: the Secret "<app>-env" that holds them all
// (plain and secret alike, so no value sits in the ConfigMap) and the envFrom entry that
// hands it to the container. An app without variables gets neither.

#include <span>
#include <string>
#include <string_view>

#include "internal/model/repo.h"

namespace korvane::k8s {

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

}  // namespace korvane::k8s
