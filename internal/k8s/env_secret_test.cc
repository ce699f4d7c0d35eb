#include <gtest/gtest.h>
#include <yaml-cpp/binary.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "internal/k8s/manifests.h"

namespace korvane::k8s {
namespace {

model::Repo ordinary() {
  return {.id = 7, .repo_url = "ssh://host/org/My-App.git", .user_id = "alice", .type = "nodejs"};
}

const std::string kImage = "registry.local:5000/korvane/My-App-7:latest";

std::string decoded(const YAML::Node& node) {
  const std::vector<unsigned char> bytes = YAML::DecodeBase64(node.as<std::string>());
  return {bytes.begin(), bytes.end()};
}

// Without variables the text is what it always was (ManifestsTest pins that text).
TEST(EnvSecretTest, NoVariablesNoChange) {
  for (const char* domain : {"apps.korvane.local", "example.test"}) {
    EXPECT_EQ(GenerateFullManifest(ordinary(), kImage, domain, kDefaultAppSettings, {}, {}),
              GenerateFullManifest(ordinary(), kImage, domain));
  }
}

TEST(EnvSecretTest, SecretFirstAndEnvFromAfterEnvReadBack) {
  const EnvVar vars[] = {
      {"DATABASE_URL", "postgres://u:p@db/app?x=\"1\"&y='2'"},
      {"EMPTY", ""},
      {"on", "yes"},  // YAML 1.1 would read an unquoted key "on" as true
      {"PEM", "-----BEGIN-----\nline: two\n\xc3\xbc \xe2\x80\xa8 \x01\n"},
  };
  const std::string with = GenerateFullManifest(ordinary(), kImage, "apps.korvane.local",
                                                kDefaultAppSettings, {}, {.variables = vars});
  const std::string without = GenerateFullManifest(ordinary(), kImage);
  const std::vector<YAML::Node> docs = YAML::LoadAll(with);
  ASSERT_EQ(docs.size(), 5u);
  const YAML::Node& secret = docs[0];
  EXPECT_EQ(secret["apiVersion"].as<std::string>(), "v1");
  EXPECT_EQ(secret["kind"].as<std::string>(), "Secret");
  EXPECT_EQ(secret["type"].as<std::string>(), "Opaque");
  EXPECT_EQ(secret["metadata"]["name"].as<std::string>(), "repo-7-my-app-env");
  EXPECT_EQ(secret["metadata"]["labels"]["app"].as<std::string>(), "repo-7-my-app");
  EXPECT_EQ(secret["metadata"]["labels"]["repo-id"].as<std::string>(), "7");
  ASSERT_EQ(secret["data"].size(), 4u);
  // yaml-cpp reads YAML 1.2; the cluster's reader takes an unquoted "on" for true.
  EXPECT_NE(with.find("\n  \"on\": \"eWVz\"\n"), std::string::npos);
  for (const EnvVar& v : vars) {
    SCOPED_TRACE(v.name);
    ASSERT_TRUE(secret["data"][v.name]) << "key missing";
    EXPECT_EQ(decoded(secret["data"][v.name]), v.value);
  }
  // No value in the clear anywhere: not in the Secret, not in the ConfigMap.
  EXPECT_EQ(with.find("postgres://"), std::string::npos);
  EXPECT_EQ(with.find("BEGIN"), std::string::npos);

  const YAML::Node container = docs[1]["spec"]["template"]["spec"]["containers"][0];
  std::vector<std::string> keys;
  for (const auto& entry : container) keys.push_back(entry.first.as<std::string>());
  const auto env = std::find(keys.begin(), keys.end(), "env");
  ASSERT_NE(env, keys.end());
  ASSERT_NE(env + 1, keys.end());
  EXPECT_EQ(*(env + 1), "envFrom");  // right after env
  EXPECT_EQ(container["env"][0]["name"].as<std::string>(), "PORT");
  EXPECT_EQ(container["env"].size(), 1u);
  ASSERT_EQ(container["envFrom"].size(), 1u);
  EXPECT_EQ(container["envFrom"][0]["secretRef"]["name"].as<std::string>(), "repo-7-my-app-env");
  EXPECT_EQ(container["resources"]["limits"]["cpu"].as<std::string>(), "200m");

  // Everything else is the text without variables: the Secret and the envFrom lines added.
  const std::string head = GenerateEnvSecretManifest(ordinary(), vars) + "\n---\n";
  ASSERT_TRUE(with.starts_with(head));
  EXPECT_EQ(WithEnvFrom(without, "repo-7-my-app-env"), with.substr(head.size()));
}

TEST(EnvSecretTest, EnvFromWithoutAnEnvListChangesNothing) {
  EXPECT_EQ(WithEnvFrom("kind: Deployment\n", "x-env"), "kind: Deployment\n");
}

}  // namespace
}  // namespace korvane::k8s
