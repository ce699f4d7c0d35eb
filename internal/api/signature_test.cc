// The push webhook's signature check and the image tags a rollback may target.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/api/lifecycle_routes.h"

namespace korvane::api {
namespace {

// Each rejected case differs from the first accepted one in a single argument, so a failure points
// at the input that was misjudged. Upper-case hex digits must still match.
TEST(SignatureTest, HMACOverTheExactBytes) {
  // RFC 4231-style known answer: HMAC-SHA256("key", "The quick brown fox ...").
  const std::string_view body = "The quick brown fox jumps over the lazy dog";
  const std::string good =
      "sha256=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
  // The signature is an owning string because substr and + return temporaries, which a string_view
  // would outlive. Cutting two hex digits drops one whole byte, so that case still has an even
  // digit count.
  struct Case {
    std::string_view secret, body;
    std::string signature;
    bool ok;
  } cases[] = {
      {"key", body, good, true},
      {"key", body, "sha256=F7BC83F430538424B13298E6AA6FB143EF4D59A14946175997479DBC2D1A3CD8",
       true},
      {"key", "The quick brown fox jumps over the lazy dog ", good, false},  // one byte more
      {"key", "The quick brown fox jumps over the lazy cog", good, false},
      {"kez", body, good, false},
      {"key", body, good.substr(0, good.size() - 2), false},  // short
      {"key", body, good + "00", false},                      // long
      {"key", body, "sha1=f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8", false},
      {"key", body, "sha256=g7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8",
       false},
      {"key", body, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignatureMatches(c.secret, c.body, c.signature), c.ok)
        << c.secret << " / " << c.body << " / " << c.signature;
  }
}

TEST(SignatureTest, UniqueTagIsAnyTagButLatest) {
  EXPECT_TRUE(HasUniqueTag("korvane/app-1:3f2a9c1"));
  EXPECT_TRUE(HasUniqueTag("registry.example.com:5000/team/app-1:abc1234"));
  EXPECT_FALSE(HasUniqueTag("korvane/app-1:latest"));
  // The only colon here comes before the port: taking whatever follows the last colon would give
  // "5000/team/app-1" as a tag. With no tag after the final slash, the answer is false.
  EXPECT_FALSE(HasUniqueTag("registry.example.com:5000/team/app-1"));
  // A colon with nothing after it counts as having no tag.
  EXPECT_FALSE(HasUniqueTag("korvane/app-1:"));
}

}  // namespace
}  // namespace korvane::api
