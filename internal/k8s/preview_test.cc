// A preview's manifests: its repository's, under the preview's own names and host.
#include "internal/k8s/preview.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/k8s/manifests.h"

namespace korvane::k8s {
namespace {

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

model::Repo shop() {
  return {.id = 7,
          .repo_url = "https://git.example.com/acme/repo-7-shop.git",
          .user_id = "repo-7-shop",
          .type = "nodejs"};
}

TEST(PreviewManifestTest, RenamesEveryObjectAndLabelsItButKeepsTheRepositoryData) {
  const model::Repo repo = shop();
  ASSERT_EQ(GetAppName(repo), "repo-7-repo-7-shop");
  model::AppSettings settings{.health = model::HealthCheck{.path = "/repo-7-repo-7-shop"},
                              .domains = {"shop.example.com"},
                              .tls = true};
  const std::vector<EnvVar> variables = {{"A", "1"}};
  const std::string text = GeneratePreviewManifest(
      repo, "pr-3", "r/x:pr-3-0123abcd", "apps.example", settings, "le", {.variables = variables});
  const std::string app = "repo-7-pr-3-repo-7-shop";
  EXPECT_EQ(PreviewAppName(repo, "pr-3"), app);
  // Five objects (the Secret first), each labelled, the pod template too.
  EXPECT_EQ(count(text, "repo-id: \"7\"\n"), 6u);
  EXPECT_EQ(count(text, "preview: pr-3\n"), 6u);
  EXPECT_NE(text.find("  name: " + app + "-env\n"), std::string::npos);
  EXPECT_NE(text.find("    app: " + app + "\n"), std::string::npos);
  EXPECT_EQ(text.find("app: repo-7-repo-7-shop\n"), std::string::npos);
  EXPECT_EQ(text.find("name: repo-7-repo-7-shop\n"), std::string::npos);
  // One host, the preview's: the repository's domains stay the repository's.
  EXPECT_NE(text.find("host: repo-7-pr-3.apps.example"), std::string::npos);
  EXPECT_EQ(text.find("repo-7.apps.example"), std::string::npos);
  EXPECT_EQ(text.find("shop.example.com"), std::string::npos);
  // What the repository's fields say stays as it was, the health path included.
  EXPECT_NE(text.find("repo-url: \"https://git.example.com/acme/repo-7-shop.git\""),
            std::string::npos);
  EXPECT_NE(text.find("user-id: \"repo-7-shop\""), std::string::npos);
  EXPECT_NE(text.find("/repo-7-repo-7-shop"), std::string::npos);
}

TEST(PreviewManifestTest, NamesAreCutToALabel) {
  const model::Repo repo{.id = 123456,
                         .repo_url = "https://h/a/a-very-long-repository-name-for-labels-x.git",
                         .type = "go"};
  const std::string name = PreviewAppName(repo, "abcdefghij0123456789");
  EXPECT_LE(name.size(), 63u);
  EXPECT_TRUE(name.starts_with("repo-123456-abcdefghij0123456789-a-very-long"));
  EXPECT_NE(name.back(), '-');
  EXPECT_EQ(PreviewHost(repo, "pr-1", "apps.local"), "repo-123456-pr-1.apps.local");
}

}  // namespace
}  // namespace korvane::k8s
