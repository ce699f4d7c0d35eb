/*
 * Checks how an app's settings show up in the full manifest, and the rules those settings keep.
 * The rendering tests start from the manifest with default settings and compare texts: each
 * setting must give that text with a few listed edits and nothing else changed. A further test
 * parses the output with yaml-cpp, to see that awkward values come back unaltered. The AppRules
 * tests run tables of accepted and refused input through ParseQuantity, CheckDomain, IsUnder and
 * CheckHealthPath, without rendering anything.
 */
#include "internal/k8s/app_shape.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/k8s/app_rules.h"
#include "internal/k8s/manifests.h"

namespace korvane::k8s {
namespace {

// The expected texts below depend on these values: the ID and the URL's last piece give the app
// name "repo-7-my-app", and the type "nodejs" gives app port 80.
model::Repo ordinary() {
  return {.id = 7, .repo_url = "ssh://host/org/My-App.git", .user_id = "alice", .type = "nodejs"};
}

constexpr std::string_view kImage = "registry.local:5000/korvane/My-App-7:latest";

// `text` with each `from` replaced once by its `to`; fails when a `from` is missing.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& r) {
  // The edits run in order, each on the result of the one before, and each search starts at the
  // front. A `from` must therefore be specific enough that its first match is the intended place,
  // also after the earlier edits.
  for (const auto& [from, to] : r) {
    const std::size_t at = text.find(from);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The run goes on, so
    // the check below keeps npos out of replace(), which would throw.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Covers both halves of the TLS condition: first an issuer while the settings leave TLS off, then
// TLS on with an empty issuer. Either alone must leave the text identical byte for byte.
TEST(AppShapeTest, DefaultSettingsRenderTheManifestsAsTheyWere) {
  const std::string before = GenerateFullManifest(ordinary(), std::string(kImage));
  EXPECT_EQ(GenerateFullManifest(ordinary(), std::string(kImage), kIngressBaseDomain,
                                 model::AppSettings{}, "letsencrypt"),
            before);
  // TLS asked for without a cluster issuer changes nothing either (the API refuses that).
  EXPECT_EQ(
      GenerateFullManifest(ordinary(), std::string(kImage), kIngressBaseDomain, {.tls = true}, ""),
      before);
}

TEST(AppShapeTest, EachSettingChangesOnlyItsOwnLines) {
  const std::string base = GenerateFullManifest(ordinary(), std::string(kImage));
  // What a default HealthCheck renders for each probe: port 80 is the app's own port, as the check
  // names none, and no timing lines follow because those fields are at their defaults.
  const std::string probe =
      "          httpGet:\n"
      "            path: /healthz\n"
      "            port: 80\n";
  // The part of an Ingress rule below its host line. It is the same for each host, since all of
  // them lead to the one Service.
  const std::string rule_tail =
      "    http:\n"
      "      paths:\n"
      "      - path: /\n"
      "        pathType: Prefix\n"
      "        backend:\n"
      "          service:\n"
      "            name: repo-7-my-app\n"
      "            port:\n"
      "              number: 80\n";
  struct Case {
    std::string name;
    model::AppSettings settings;
    std::string issuer;
    // The differences from `base`, in the order replaced() applies them; whatever is not listed
    // here must stay as it was.
    std::vector<std::pair<std::string, std::string>> edits;
  };
  // The stopped app with a health check shows three rules at once: replicas 0 drops the strategy
  // but keeps the probes, port 81 wins over the app's port 80, and of the timing fields only the
  // changed period is written. In the domain cases the generated host keeps the first rule and the
  // app's own follow in order; "*.shop.example.com" is quoted because a leading "*" would start a
  // YAML alias. The TLS host list includes the generated host too.
  const Case cases[] = {
      {"replicas", {.replicas = 4}, "", {{"  replicas: 1\n", "  replicas: 4\n"}}},
      {"replicas 0", {.replicas = 0}, "", {{"  replicas: 1\n", "  replicas: 0\n"}}},
      {"resources",
       {.resources = {.cpu_request = "1",
                      .memory_request = "1Gi",
                      .cpu_limit = "1500m",
                      .memory_limit = "2Gi"}},
       "",
       {{"memory: \"64Mi\"", "memory: \"1Gi\""},
        {"cpu: \"50m\"", "cpu: \"1\""},
        {"memory: \"256Mi\"", "memory: \"2Gi\""},
        {"cpu: \"200m\"", "cpu: \"1500m\""}}},
      {"health",
       {.health = model::HealthCheck{}},
       "",
       {{"  replicas: 1\n",
         "  replicas: 1\n  strategy:\n    type: RollingUpdate\n    rollingUpdate:\n"
         "      maxUnavailable: 0\n      maxSurge: 1\n"},
        {"            cpu: \"200m\"\n", "            cpu: \"200m\"\n        readinessProbe:\n" +
                                            probe + "        livenessProbe:\n" + probe}}},
      {"health with a stopped app: no strategy",
       {.replicas = 0, .health = model::HealthCheck{.path = "/up", .port = 81, .period = 5}},
       "",
       {{"  replicas: 1\n", "  replicas: 0\n"},
        {"            cpu: \"200m\"\n",
         "            cpu: \"200m\"\n"
         "        readinessProbe:\n          httpGet:\n            path: /up\n            port: "
         "81\n"
         "          periodSeconds: 5\n"
         "        livenessProbe:\n          httpGet:\n            path: /up\n            port: 81\n"
         "          periodSeconds: 5\n"}}},
      {"domains",
       {.domains = {"shop.example.com", "*.shop.example.com"}},
       "",
       {{"              number: 80\n", "              number: 80\n  - host: shop.example.com\n" +
                                           rule_tail + "  - host: \"*.shop.example.com\"\n" +
                                           rule_tail}}},
      {"tls",
       {.domains = {"shop.example.com"}, .tls = true},
       "letsencrypt",
       {{"rewrite-target: /\n",
         "rewrite-target: /\n    cert-manager.io/cluster-issuer: letsencrypt\n"},
        {"              number: 80\n",
         "              number: 80\n  - host: shop.example.com\n" + rule_tail +
             "  tls:\n  - hosts:\n    - repo-7.apps.korvane.local\n    - shop.example.com\n"
             "    secretName: repo-7-my-app-tls\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Ingress is last: its edits apply to its part only.
    EXPECT_EQ(GenerateFullManifest(ordinary(), std::string(kImage), kIngressBaseDomain, c.settings,
                                   c.issuer),
              replaced(base, c.edits));
  }
}

// Reads the output through a parser rather than comparing text, so that any valid way of quoting
// passes as long as each value comes back whole and in its own field.
TEST(AppShapeTest, HostileValuesAreReadBackAsGiven) {
  // The API refuses all of these; the rendering must keep them in their place regardless.
  const std::string hostile = "x\"\n: y #z\t'\\ &a *b";
  // The values mix what could end or bend a scalar: quotes, line breaks, a tab, a backslash,
  // comment, anchor and alias marks, and the openings of maps and lists. Left unescaped, the line
  // break before "kind: Secret" would begin a new line of the manifest.
  const model::AppSettings settings{.resources = {.cpu_request = hostile,
                                                  .memory_request = "1Gi\"\nkind: Secret",
                                                  .cpu_limit = "{a: 1}",
                                                  .memory_limit = "- [x]"},
                                    .health = model::HealthCheck{.path = "/a: b #c\"d'e\n- f"},
                                    .domains = {"*.x", "a: b", "{x}", "- y"},
                                    .tls = true};
  const std::string issuer = "le\nkind: Secret #";
  // LoadAll throws on text that is no YAML, which fails the test as well.
  const std::vector<YAML::Node> docs = YAML::LoadAll(
      GenerateFullManifest(ordinary(), std::string(kImage), kIngressBaseDomain, settings, issuer));
  // Deployment, Service, ConfigMap and Ingress, in that order; there is no Secret in front because
  // no variables are passed. The indexes 0 and 3 below rest on this count.
  ASSERT_EQ(docs.size(), 4u);
  const YAML::Node container = docs[0]["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(container["resources"]["requests"]["cpu"].as<std::string>(), hostile);
  EXPECT_EQ(container["resources"]["requests"]["memory"].as<std::string>(), "1Gi\"\nkind: Secret");
  EXPECT_EQ(container["resources"]["limits"]["cpu"].as<std::string>(), "{a: 1}");
  EXPECT_EQ(container["resources"]["limits"]["memory"].as<std::string>(), "- [x]");
  EXPECT_EQ(container["readinessProbe"]["httpGet"]["path"].as<std::string>(), "/a: b #c\"d'e\n- f");
  EXPECT_EQ(container["livenessProbe"]["httpGet"]["path"].as<std::string>(), "/a: b #c\"d'e\n- f");
  const YAML::Node ingress = docs[3];
  EXPECT_EQ(ingress["kind"].as<std::string>(), "Ingress");
  EXPECT_EQ(ingress["metadata"]["annotations"]["cert-manager.io/cluster-issuer"].as<std::string>(),
            issuer);
  // The generated host comes first, then the domains in the order given. The rules and the TLS
  // section must both list exactly these.
  const std::vector<std::string> hosts = {"repo-7.apps.korvane.local", "*.x", "a: b", "{x}", "- y"};
  ASSERT_EQ(ingress["spec"]["rules"].size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(ingress["spec"]["rules"][i]["host"].as<std::string>(), hosts[i]);
  }
  EXPECT_EQ(ingress["spec"]["tls"][0]["hosts"].as<std::vector<std::string>>(), hosts);
}

TEST(AppRulesTest, Quantities) {
  struct Case {
    std::string text;
    // Empty when the text must be refused.
    std::optional<long double> want;
  };
  // "1.5Gi" is 1.5 * 2^30 = 1610612736. A digit on one side of the point is enough ("1.", ".5"),
  // but a lone "." is refused. Suffixes are case-sensitive, so "1gi" fails, and an "e" needs
  // digits after it. "2Ei" is well formed but comes to about 2.3 * 10^18, over the limit of 10^18.
  const Case cases[] = {
      {"1.5Gi", 1.5L * 1073741824.0L},
      {"0.5", 0.5L},
      {"500m", 0.5L},
      {"64Mi", 64.0L * 1048576.0L},
      {"2", 2.0L},
      {"1.", 1.0L},
      {".5", 0.5L},
      {"1e3", 1000.0L},
      {"1E-3", 0.001L},
      {"8G", 8e9L},
      {"1k", 1000.0L},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e999", std::nullopt},
      {"10XB", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"1 Gi", std::nullopt},
      {"Gi", std::nullopt},
      {"1gi", std::nullopt},
      {"2Ei", std::nullopt},  // past the range kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<long double> got = ParseQuantity(c.text);
    // Stops at a mismatch, so that below `want` holds a value whenever `got` does.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The tolerance is absolute: it gives room to fractions such as 0.001, while at the size of
    // 8e9 neighbouring doubles lie further apart than 1e-9, so large values must match exactly.
    if (got) EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(*c.want), 1e-9);
  }
  // One value for one quantity, whatever its form: a request equal to its limit is no more.
  const std::pair<std::string_view, std::string_view> same[] = {
      {"0.5", "500m"}, {"0.1k", "100"}, {"1Gi", "1073741824"}, {"100m", "0.1"}, {"1e-3", "1m"}};
  // Compared without a tolerance, unlike the table above: "0.1k" and "100" must give the very same
  // long double, or a request could come out above a limit that equals it.
  for (const auto& [a, b] : same) EXPECT_EQ(ParseQuantity(a), ParseQuantity(b)) << a << " " << b;
}

TEST(AppRulesTest, Domains) {
  const std::string label63(63, 'a');
  // Four labels of 63, three dots and ".com" make 252 + 3 + 4 = 259 bytes. Each label is within
  // its own limit, so only the total of 253 can refuse the name.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63 + ".com";
  struct Case {
    std::string name;
    bool wildcard;
    bool ok;
  };
  const Case cases[] = {
      {"shop.example.com", false, true},
      {"a-b.c0.io", false, true},
      {label63 + ".com", false, true},
      {std::string(64, 'a') + ".com", false, false},  // label over 63
      {long_name, false, false},                      // over 253
      {"shop.example.com.", false, false},            // trailing dot
      {"10.0.0.1", false, false},                     // IP literal
      {"[::1]", false, false},
      {"localhost", false, false},  // one label
      {"-a.com", false, false},
      {"a-.com", false, false},
      {"a..com", false, false},
      {"a_b.com", false, false},
      {"*.example.com", false, false},
      {"*.example.com", true, true},
      {"a.*.example.com", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CheckDomain returns the reason for a refusal, so an empty result means accepted; the reason
    // is printed when a good name is refused.
    EXPECT_EQ(!CheckDomain(c.name, c.wildcard).has_value(), c.ok)
        << CheckDomain(c.name, c.wildcard).value_or("");
  }
  EXPECT_TRUE(IsUnder("repo-1.apps.korvane.local", "apps.korvane.local"));
  EXPECT_TRUE(IsUnder("apps.korvane.local", "apps.korvane.local"));
  EXPECT_TRUE(IsUnder("*.apps.korvane.local", "apps.korvane.local"));
  // The name ends with the base as text, but no dot stands before that ending, so a bare suffix
  // comparison would wrongly accept it.
  EXPECT_FALSE(IsUnder("myapps.korvane.local", "apps.korvane.local"));
}

TEST(AppRulesTest, HealthPaths) {
  EXPECT_FALSE(CheckHealthPath("/healthz").has_value());
  EXPECT_FALSE(CheckHealthPath("/ready?full=1#x").has_value());
  // "\x7f" is DEL, a control character that lies above the printable ASCII range, so a test for
  // bytes below the space would miss it.
  for (const std::string bad : {"healthz", "", "/a b", "/a\nb", "/a\tb", "/a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(CheckHealthPath(bad).has_value());
  }
  // The slash brings the path to 1025 bytes, one over the limit.
  EXPECT_TRUE(CheckHealthPath("/" + std::string(1024, 'a')).has_value());
}

}  // namespace
}  // namespace korvane::k8s
