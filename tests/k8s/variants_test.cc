// Every schema-check variant read back by a YAML parser: each setting where Kubernetes reads it.
#include "tests/k8s/variants.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "internal/k8s/preview.h"
#include "tests/support/testsupport.h"

namespace korvane::k8s::testing {
namespace {

TEST(ManifestVariantsTest, EverySettingLandsWhereKubernetesReadsIt) {
  for (const Variant& v : ManifestVariants()) {
    SCOPED_TRACE(v.name);
    const std::vector<YAML::Node> all = YAML::LoadAll(Render(v));
    // A preview's objects go by the preview's names and host, each with its label.
    const std::string app = v.preview.empty() ? "repo-7-shop" : PreviewAppName(v.repo, v.preview);
    for (const YAML::Node& doc : all) {
      EXPECT_EQ(doc["metadata"]["name"].as<std::string>().substr(0, app.size()), app);
      if (v.preview.empty()) {
        EXPECT_FALSE(doc["metadata"]["labels"]["preview"].IsDefined());
      } else {
        EXPECT_EQ(doc["metadata"]["labels"]["preview"].as<std::string>(), v.preview);
      }
    }
    // An app with variables: the Secret first, holding each of them, and the container's
    // envFrom naming it.
    ASSERT_EQ(all.size(), v.variables.empty() ? 4u : 5u);
    // (YAML::Node assigns through, so the list is indexed past the Secret rather than cut.)
    const std::vector<YAML::Node> docs(all.begin() + (v.variables.empty() ? 0 : 1), all.end());
    if (!v.variables.empty()) {
      const YAML::Node secret = all.front();
      EXPECT_EQ(secret["kind"].as<std::string>(), "Secret");
      EXPECT_EQ(secret["metadata"]["name"].as<std::string>(), app + "-env");
      EXPECT_EQ(secret["data"].size(), v.variables.size());
      for (const EnvVar& var : v.variables) {
        const std::vector<unsigned char> bytes =
            YAML::DecodeBase64(secret["data"][var.name].as<std::string>());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), var.value) << var.name;
      }
      const YAML::Node from = docs[0]["spec"]["template"]["spec"]["containers"][0]["envFrom"];
      ASSERT_EQ(from.size(), 1u);
      EXPECT_EQ(from[0]["secretRef"]["name"].as<std::string>(), app + "-env");
    }
    const YAML::Node spec = docs[0]["spec"];
    EXPECT_EQ(spec["replicas"].as<std::int64_t>(), v.settings.replicas);
    const bool rolling = v.settings.replicas >= 1 && v.settings.health.has_value();
    ASSERT_EQ(spec["strategy"].IsDefined(), rolling);
    if (rolling) {
      EXPECT_EQ(spec["strategy"]["type"].as<std::string>(), "RollingUpdate");
      EXPECT_EQ(spec["strategy"]["rollingUpdate"]["maxUnavailable"].as<int>(), 0);
      EXPECT_EQ(spec["strategy"]["rollingUpdate"]["maxSurge"].as<int>(), 1);
    }
    const YAML::Node container = spec["template"]["spec"]["containers"][0];
    if (v.port > 0) {
      EXPECT_EQ(container["ports"][0]["containerPort"].as<int>(), v.port);
      EXPECT_EQ(docs[1]["spec"]["ports"][0]["targetPort"].as<int>(), v.port);
    }
    const YAML::Node resources = container["resources"];
    EXPECT_EQ(resources["requests"]["cpu"].as<std::string>(), v.settings.resources.cpu_request);
    EXPECT_EQ(resources["requests"]["memory"].as<std::string>(),
              v.settings.resources.memory_request);
    EXPECT_EQ(resources["limits"]["cpu"].as<std::string>(), v.settings.resources.cpu_limit);
    EXPECT_EQ(resources["limits"]["memory"].as<std::string>(), v.settings.resources.memory_limit);
    for (const char* probe : {"readinessProbe", "livenessProbe"}) {
      ASSERT_EQ(container[probe].IsDefined(), v.settings.health.has_value()) << probe;
      if (!v.settings.health) continue;
      const model::HealthCheck& h = *v.settings.health;
      EXPECT_EQ(container[probe]["httpGet"]["path"].as<std::string>(), h.path);
      EXPECT_EQ(container[probe]["httpGet"]["port"].as<int>(),
                h.port.value_or(container["ports"][0]["containerPort"].as<int>()));
      EXPECT_EQ(container[probe]["periodSeconds"].as<std::int64_t>(model::kDefaultPeriod),
                h.period);
      EXPECT_EQ(container[probe]["timeoutSeconds"].as<std::int64_t>(model::kDefaultTimeout),
                h.timeout);
      EXPECT_EQ(container[probe]["initialDelaySeconds"].as<std::int64_t>(0), h.initial_delay);
      EXPECT_EQ(container[probe]["failureThreshold"].as<std::int64_t>(3), h.failure_threshold);
    }
    const YAML::Node ingress = docs[3];
    std::vector<std::string> hosts = {v.preview.empty()
                                          ? "repo-7.apps.korvane.local"
                                          : PreviewHost(v.repo, v.preview, "apps.korvane.local")};
    if (v.preview.empty()) {
      hosts.insert(hosts.end(), v.settings.domains.begin(), v.settings.domains.end());
    }
    ASSERT_EQ(ingress["spec"]["rules"].size(), hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      EXPECT_EQ(ingress["spec"]["rules"][i]["host"].as<std::string>(), hosts[i]);
    }
    const bool tls = v.settings.tls && !v.tls_issuer.empty();
    ASSERT_EQ(ingress["spec"]["tls"].IsDefined(), tls);
    EXPECT_EQ(ingress["metadata"]["annotations"]["cert-manager.io/cluster-issuer"].IsDefined(),
              tls);
    if (tls) {
      EXPECT_EQ(ingress["spec"]["tls"][0]["hosts"].as<std::vector<std::string>>(), hosts);
      EXPECT_EQ(ingress["spec"]["tls"][0]["secretName"].as<std::string>(), app + "-tls");
    }
  }
}

// README.md's section Manifests shows the variants "defaults" and "all" as they render.
TEST(ManifestVariantsTest, ReadmeShowsTheManifestsAsRendered) {
  const std::string readme = testsupport::ReadFile(testsupport::SourceDir() / "README.md");
  for (const Variant& v : ManifestVariants()) {
    if (v.name != "defaults" && v.name != "all") continue;
    SCOPED_TRACE(v.name);
    const std::string marker = "<!-- rendered: " + v.name + " -->\n```yaml\n";
    const std::size_t at = readme.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::size_t from = at + marker.size();
    const std::size_t to = readme.find("```\n", from);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(readme.substr(from, to - from), Render(v));
  }
}

}  // namespace
}  // namespace korvane::k8s::testing
