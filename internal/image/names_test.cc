#include "internal/names/names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>

#include "internal/image/image.h"
#include "internal/k8s/manifests.h"

namespace korvane::names {
namespace {

// docker's reference grammar for one path component, and Kubernetes' DNS-1035 label rule.
const std::regex& dockerComponent() {
  static const std::regex re("[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*");
  return re;
}
const std::regex& dns1035() {
  static const std::regex re("[a-z]([-a-z0-9]*[a-z0-9])?");
  return re;
}
bool matchesDocker(const std::string& s) { return std::regex_match(s, dockerComponent()); }
bool matchesDNS1035(const std::string& s) {
  return s.size() <= 63 && std::regex_match(s, dns1035());
}

// The component between the prefix's "/" and ":latest".
std::string componentOf(const std::string& image) {
  const std::size_t slash = image.rfind('/');
  const std::size_t colon = image.rfind(':');
  return image.substr(slash + 1, colon - slash - 1);
}

TEST(NamesTest, CheckersAgreeWithTheReferenceGrammars) {
  const std::string samples[] = {
      "",
      "a",
      "A",
      "0",
      "a-b",
      "a--b",
      "a---b",
      "a.b",
      "a..b",
      "a_b",
      "a__b",
      "a___b",
      "a._b",
      "-a",
      "a-",
      ".a",
      "a.",
      "_a",
      "a_",
      "ab-7",
      "My-App",
      "a b",
      "a/b",
      "a:b",
      "1abc",
      "abc1",
      "a-1",
      "\xc3\xa9",
      "x\xc3\xa9",
      "a.-b",
      "a_-b",
      "a-_b",
      "repo-7-my-app",
      "repo--3-x",
      "repo-7-",
      std::string(63, 'a'),
      std::string(64, 'a'),
  };
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    EXPECT_EQ(IsImageComponent(s), matchesDocker(s));
    EXPECT_EQ(IsDNS1035Label(s), matchesDNS1035(s));
  }
}

TEST(NamesTest, SafePieceMapping) {
  struct Case {
    std::string piece, want;
  };
  const Case cases[] = {
      {"Pre", "pre"},
      {"-dash", "dash"},
      {"", "app"},
      {"My_App.v2", "my-app-v2"},
      {"a  b", "a-b"},
      {"--", "app"},
      {"Caf\xc3\xa9 Bar", "caf-bar"},
      {"x\xff", "x"},
      {"3D-Printer", "3d-printer"},
      {"already-fine", "already-fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(SafePiece(c.piece), c.want);
  }
}

// Names valid today keep their exact form; invalid ones are mapped, for both kinds of name.
TEST(NamesTest, ImageAndAppNamesFromUrls) {
  struct Case {
    std::int64_t id;
    std::string url, image, app;
  };
  const Case cases[] = {
      {7, "https://h/o/shop.git", "korvane/shop-7:latest", "repo-7-shop"},
      {7, "https://h/o/app.git.git", "korvane/app.git-7:latest", "repo-7-app-git"},
      {7, "https://h/o/my_app", "korvane/my_app-7:latest", "repo-7-my-app"},
      {7, "https://h/o/Pre", "korvane/pre-7:latest", "repo-7-pre"},
      {7, "https://h/o/-dash", "korvane/dash-7:latest", "repo-7--dash"},
      {7, "https://h/o/", "korvane/app-7:latest", "repo-7-app"},
      {7, "https://h/o/My-App.git", "korvane/my-app-7:latest", "repo-7-my-app"},
      {7, "https://h/o/3d", "korvane/3d-7:latest", "repo-7-3d"},
      {-3, "x", "korvane/x--3:latest", "repo--3-x"},
      {-3, "", "korvane/app--3:latest", "repo--3-app"},
      {12, "https://h/o/trailing_", "korvane/trailing-12:latest", "repo-12-trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const model::Repo repo{.id = c.id, .repo_url = c.url};
    EXPECT_EQ(image::generateImageName(repo), c.image);
    EXPECT_EQ(k8s::GetAppName(repo), c.app);
  }
}

TEST(NamesTest, LongAppNamesAreCutToALabel) {
  // 70 letters: cut to 63 in all.
  const model::Repo long_piece{.id = 7, .repo_url = "https://h/o/" + std::string(70, 'a')};
  const std::string app = k8s::GetAppName(long_piece);
  EXPECT_EQ(app, "repo-7-" + std::string(56, 'a'));
  // A cut that lands just after a "-" drops it.
  const model::Repo dash_at_cut{.id = 7,
                                .repo_url = "https://h/o/" + std::string(55, 'a') + "_bbbb"};
  EXPECT_EQ(k8s::GetAppName(dash_at_cut), "repo-7-" + std::string(55, 'a'));
  // The longest ID leaves room for the piece.
  const model::Repo min_id{.id = INT64_MIN, .repo_url = std::string(80, 'Z')};
  EXPECT_TRUE(matchesDNS1035(k8s::GetAppName(min_id))) << k8s::GetAppName(min_id);
}

// Random pieces from an alphabet rich in the troublesome characters: the mapped names always
// match the reference grammars, and names that matched already are left exactly as they were.
TEST(NamesTest, RandomPiecesAlwaysGiveValidNames) {
  const std::string alphabet = "abcxyz0129ABCZ-._/ :@\t\xc3\xa9\xff";
  std::mt19937 rng(20261221);
  std::uniform_int_distribution<std::size_t> length(0, 80);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::int64_t> id(-1000, 1'000'000);
  for (int i = 0; i < 5000; ++i) {
    std::string piece;
    for (std::size_t n = length(rng); n > 0; --n) piece += alphabet[pick(rng)];
    const model::Repo repo{.id = id(rng), .repo_url = "https://h/o/" + piece};
    const std::string last = model::LastURLPiece(repo.repo_url);
    SCOPED_TRACE(repo.repo_url);

    const std::string component = componentOf(image::generateImageName(repo));
    ASSERT_TRUE(matchesDocker(component)) << component;
    const std::string today_component = last + "-" + std::to_string(repo.id);
    if (matchesDocker(today_component)) {
      ASSERT_EQ(component, today_component);
    }

    const std::string app = k8s::GetAppName(repo);
    ASSERT_TRUE(matchesDNS1035(app)) << app;
    std::string lowered = last;
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const std::string today_app = "repo-" + std::to_string(repo.id) + "-" + lowered;
    if (matchesDNS1035(today_app)) {
      ASSERT_EQ(app, today_app);
    }
  }
}

}  // namespace
}  // namespace korvane::names
