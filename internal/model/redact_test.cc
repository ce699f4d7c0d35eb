#include "internal/model/redact.h"

#include <gtest/gtest.h>

#include "internal/model/repo.h"

namespace korvane::model {
namespace {

TEST(RedactedURLTest, HidesOnlyThePassword) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://user:token@host/org/app.git", "https://user:***@host/org/app.git"},
      {"http://u:p@127.0.0.1:8080/x", "http://u:***@127.0.0.1:8080/x"},
      {"ssh://git:pw@host:22/repo", "ssh://git:***@host:22/repo"},
      {"https://:token@host/x", "https://:***@host/x"},
      {"https://user:token@host", "https://user:***@host"},
      {"https://user:token@host?q=1", "https://user:***@host?q=1"},
      // An unescaped "@" or ":" in the password: hidden whole.
      {"https://user:to@k:en@host/x", "https://user:***@host/x"},
      // A transport prefix before the URL.
      {"foo::https://u:secret@host/x", "foo::https://u:***@host/x"},
      // Nothing to hide: byte for byte as given.
      {"https://user@host/x", "https://user@host/x"},
      {"https://user:@host/x", "https://user:@host/x"},
      {"https://host:443/a@b:c", "https://host:443/a@b:c"},
      {"https://host/x?u=a:b@c", "https://host/x?u=a:b@c"},
      {"git@github.com:org/app.git", "git@github.com:org/app.git"},
      {"/srv/git/app.git", "/srv/git/app.git"},
      {"", ""},
      {"a:b@c", "a:b@c"},
  };
  for (const Case& c : cases) {
    std::string scratch;
    EXPECT_EQ(RedactedURL(c.in, scratch), c.want) << c.in;
    EXPECT_EQ(RedactedURL(c.in), c.want) << c.in;
    if (c.in == c.want) {
      EXPECT_EQ(RedactedURL(c.in, scratch).data(), c.in.data()) << "copied: " << c.in;
    }
  }
}

TEST(RedactedURLTest, FreeTextHidesEveryURLsPassword) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"fatal: unable to access 'https://u:tok@host/x.git/': 403",
       "fatal: unable to access 'https://u:***@host/x.git/': 403"},
      {"fatal: repository 'https://u:tok@host' not found, mail me@example.org",
       "fatal: repository 'https://u:***@host' not found, mail me@example.org"},
      {"from http://a:1@h1/x to http://b:2@h2/y", "from http://a:***@h1/x to http://b:***@h2/y"},
      {"\"https://u:tok@host\"", "\"https://u:***@host\""},
      {"Cloning into '/tmp/repo-1'...", "Cloning into '/tmp/repo-1'..."},
      {"user@host: permission denied", "user@host: permission denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURLsInText(c.in), c.want) << c.in;
}

TEST(RedactedURLTest, RecordJSONShowsTheRedactedURL) {
  Repo repo{.id = 3, .repo_url = "https://user:s3cret@host/org/app.git"};
  const std::string json = ToJSON(repo);
  EXPECT_NE(json.find(R"("repo_url":"https://user:***@host/org/app.git")"), std::string::npos)
      << json;
  EXPECT_EQ(json.find("s3cret"), std::string::npos) << json;
  EXPECT_EQ(repo.repo_url, "https://user:s3cret@host/org/app.git");
  // The names made from the URL: a password only reaches them when the URL has no path.
  EXPECT_EQ(LastURLPiece("https://user:s3cret@host/org/App.git"), "App");
  EXPECT_EQ(LastURLPiece("https://user:s3cret@host.git"), "user:***@host");
}

}  // namespace
}  // namespace korvane::model
