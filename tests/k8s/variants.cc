/*
 * Builds a fixed table of manifest inputs and turns one entry at a time into manifest text. The
 * table holds inputs alone: nothing is generated until Render is given an entry, and the entry's
 * preview name decides which generator runs. Small builders supply the repositories, settings and
 * variables that entries share, so an edit to one of them changes several variants at once. Fields
 * an entry leaves out keep their defaults, which is how the plain cases are made.
 */
#include "tests/k8s/variants.h"

#include "internal/k8s/manifests.h"
#include "internal/k8s/preview.h"

namespace korvane::k8s::testing {
namespace {

// The capital in Shop is deliberate input: Kubernetes object names must be lower case, so the
// URL's last part cannot serve as a name unchanged.
model::Repo repo(std::string type = "nodejs") {
  return {.id = 7,
          .repo_url = "https://git.example.com/acme/Shop.git",
          .user_id = "alice",
          .type = std::move(type)};
}

// A repository whose app name is cut to a label once a preview's name is in it.
model::Repo longRepo() {
  // The last part of the URL has 38 characters. After a "repo-7-" prefix that makes 45, within the
  // 63 a label may hold; the 20-character preview name of preview-long-piece brings it to 65 even
  // before a separator.
  return {.id = 7,
          .repo_url = "https://git.example.com/acme/a-very-long-repository-name-for-labels.git",
          .user_id = "alice",
          .type = "python"};
}

constexpr std::string_view kImage = "registry.example.com/korvane/Shop-7:0123abcd";

// The five numbers all differ, so two swapped fields would show in the manifest. The query string
// puts ? and = into the probe path.
model::HealthCheck fullCheck() {
  return {.path = "/healthz?probe=1",
          .port = 9000,
          .initial_delay = 5,
          .period = 20,
          .timeout = 3,
          .failure_threshold = 6};
}

// Requests stay within limits, as Kubernetes demands: 500m is half of one CPU against 2, and 512Mi
// stands against 1.5Gi, which is 1536Mi. Other variants borrow the resources or the domains from
// here.
model::AppSettings all() {
  return {.replicas = 3,
          .resources = {.cpu_request = "500m",
                        .memory_request = "512Mi",
                        .cpu_limit = "2",
                        .memory_limit = "1.5Gi"},
          .health = fullCheck(),
          .domains = {"shop.example.com", "www.shop.example.com"},
          .tls = true};
}

// Variables of every shape a Secret key or value may take.
std::vector<EnvVar> variables() {
  // An unquoted on is a boolean to YAML 1.1 parsers, so that key tests quoting. The last value
  // mixes line breaks, a colon with a space, two non-ASCII characters (one a Unicode line
  // separator) and a control character.
  return {{"DATABASE_URL", "postgres://u:p@db/app?x=\"1\"&y='2'"},
          {"EMPTY", ""},
          {"on", "yes"},
          {"PEM", "-----BEGIN-----\nline: two\n\xc3\xbc \xe2\x80\xa8 \x01\n"}};
}

}  // namespace

// Names must be unique and usable as file names: render_variants.cc writes each to "<name>.yaml",
// and a repeated name would overwrite the earlier file.
std::vector<Variant> ManifestVariants() {
  const std::string image(kImage);
  // In resources-exponent the quantities are spelled unusually but still ordered: 0.5 CPU against
  // "1.", and 1e9 bytes, the same as 1G, against 2G.
  return {
      {.name = "defaults", .repo = repo(), .image = image},
      {.name = "defaults-python", .repo = repo("python"), .image = image},
      {.name = "defaults-go", .repo = repo("go"), .image = image},
      {.name = "replicas-0", .repo = repo(), .image = image, .settings = {.replicas = 0}},
      {.name = "replicas-50", .repo = repo(), .image = image, .settings = {.replicas = 50}},
      {.name = "resources",
       .repo = repo(),
       .image = image,
       .settings = {.resources = all().resources}},
      {.name = "resources-exponent",
       .repo = repo(),
       .image = image,
       .settings = {.resources = {.cpu_request = "0.5",
                                  .memory_request = "1e9",
                                  .cpu_limit = "1.",
                                  .memory_limit = "2G"}}},
      {.name = "health-defaults",
       .repo = repo(),
       .image = image,
       .settings = {.health = model::HealthCheck{}}},
      {.name = "health-full", .repo = repo(), .image = image, .settings = {.health = fullCheck()}},
      {.name = "health-replicas-0",
       .repo = repo(),
       .image = image,
       .settings = {.replicas = 0, .health = model::HealthCheck{}}},
      {.name = "domains", .repo = repo(), .image = image, .settings = {.domains = all().domains}},
      {.name = "domains-wildcard",
       .repo = repo(),
       .image = image,
       .settings = {.domains = {"*.shop.example.com"}}},
      {.name = "tls-without-domains",
       .repo = repo(),
       .image = image,
       .settings = {.tls = true},
       .tls_issuer = "letsencrypt"},
      {.name = "tls-with-domains",
       .repo = repo(),
       .image = image,
       .settings = {.domains = all().domains, .tls = true},
       .tls_issuer = "letsencrypt"},
      {.name = "all",
       .repo = repo(),
       .image = image,
       .settings = all(),
       .tls_issuer = "letsencrypt"},
      {.name = "variables", .repo = repo(), .image = image, .variables = variables()},
      {.name = "variables-one", .repo = repo("go"), .image = image, .variables = {{"A", "1"}}},
      {.name = "variables-all",
       .repo = repo(),
       .image = image,
       .settings = all(),
       .tls_issuer = "letsencrypt",
       .variables = variables()},
      {.name = "own-dockerfile-port", .repo = repo("dockerfile"), .image = image, .port = 9090},
      {.name = "own-dockerfile-port-health",
       .repo = repo("dockerfile"),
       .image = image,
       .settings = {.health = model::HealthCheck{}},
       .port = 9090},
      // Preview environments: the repository's manifests under the preview's names.
      {.name = "preview", .repo = repo(), .image = image, .preview = "pr-7"},
      {.name = "preview-all",
       .repo = repo(),
       .image = image,
       .settings = all(),
       .tls_issuer = "letsencrypt",
       .variables = variables(),
       .preview = "feature-login-form-2"},
      {.name = "preview-long-piece",
       .repo = longRepo(),
       .image = image,
       .preview = "abcdefghij0123456789"},
  };
}

std::string Render(const Variant& variant) {
  // An empty preview name means the repository's own deployment, so a preview variant has to set
  // one.
  if (!variant.preview.empty()) {
    return GeneratePreviewManifest(variant.repo, variant.preview, variant.image, kIngressBaseDomain,
                                   variant.settings, variant.tls_issuer,
                                   {.variables = variant.variables, .port = variant.port});
  }
  return GenerateFullManifest(variant.repo, variant.image, kIngressBaseDomain, variant.settings,
                              variant.tls_issuer,
                              {.variables = variant.variables, .port = variant.port});
}

}  // namespace korvane::k8s::testing
