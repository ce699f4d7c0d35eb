#include "internal/model/repo.h"

#include <gtest/gtest.h>

namespace korvane::model {
namespace {

TEST(RepoJsonTest, KeysInFieldOrderWithNullsAndEscapes) {
  Repo r{.id = 42,
         .repo_url = "https://h/a<b>&\"c\n.git",
         .status = "need_to_deploy",
         .user_id = "u1",
         .type = "nodejs",
         .image_tag = std::nullopt,
         .last_error = std::nullopt,
         .created_at = {1709644029, 500'000'000, 3600},
         .updated_at = {1709644029, 0, 0}};
  EXPECT_EQ(ToJSON(r),
            R"({"id":42,"repo_url":"https://h/a\u003cb\u003e\u0026\"c\n.git",)"
            R"("status":"need_to_deploy","user_id":"u1","type":"nodejs","image_tag":null,)"
            R"("last_error":null,"created_at":"2024-03-05T14:07:09.5+01:00",)"
            R"("updated_at":"2024-03-05T13:07:09Z"})");
  r.image_tag = "";
  r.last_error = "boom";
  const std::string json = ToJSON(r);
  EXPECT_NE(json.find(R"("image_tag":"","last_error":"boom")"), std::string::npos) << json;
}

TEST(RepoJsonTest, ListIsArrayOrNull) {
  EXPECT_EQ(ToJSON(std::vector<Repo>{}), "null");
  const std::vector<Repo> two{Repo{.id = 1}, Repo{.id = 2}};
  const std::string json = ToJSON(two);
  EXPECT_EQ(json.front(), '[');
  EXPECT_EQ(json.back(), ']');
  EXPECT_NE(json.find(R"(},{"id":2,)"), std::string::npos) << json;
}

TEST(LastURLPieceTest, Table) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"ssh://host/org/My-App.git", "My-App"},
      {"ssh://host/org/app", "app"},
      {"app.git", "app"},
      {"ssh://host/org/app.git.git", "app.git"},
      {"ssh://host/org/app.GIT", "app.GIT"},
      {"ssh://host/org/app/", ""},
      {".git", ""},
      {"", ""},
      {"git", "git"},
  };
  for (const Case& c : cases) EXPECT_EQ(LastURLPiece(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace korvane::model
