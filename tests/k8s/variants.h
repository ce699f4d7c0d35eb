#pragma once

// Every manifest variant the schema check renders: the defaults, each setting alone, all of them
// together, and the values at their edges. Adding a variant is one row in variants.cc.

#include <string>
#include <vector>

#include "internal/k8s/manifests.h"
#include "internal/model/app_settings.h"
#include "internal/model/repo.h"

namespace korvane::k8s::testing {

struct Variant {
  std::string name{};  // the file name, without ".yaml"
  model::Repo repo{};
  std::string image{};
  model::AppSettings settings{};
  std::string tls_issuer{};         // TLS_CLUSTER_ISSUER
  std::vector<EnvVar> variables{};  // the app's environment variables: the Secret and envFrom
  int port = 0;                     // the port of the repository's own Dockerfile; 0: the kind's
  std::string preview{};            // a preview environment's name: its manifests instead
};

[[nodiscard]] std::vector<Variant> ManifestVariants();

// The full manifest of `variant`, as the workers apply it.
[[nodiscard]] std::string Render(const Variant& variant);

}  // namespace korvane::k8s::testing
