#include "internal/events/event.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace korvane::events {
namespace {

TEST(EventTest, IdsHaveTheFormatAndDiffer) {
  const std::regex format(R"(^\d{14}-[a-zA-Z0-9]{8}$)");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = generateEventID();
    ASSERT_EQ(id.size(), 23u);
    ASSERT_TRUE(std::regex_match(id, format)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);  // same second, different suffixes
}

TEST(EventTest, ConstructorsAndDataJson) {
  const model::Repo repo{.id = 9, .repo_url = "u", .status = "deleted"};
  const Event e = NewRepoEvent(repo, EventType(kRepoDeleted));
  EXPECT_EQ(e.type, "repo_deleted");
  EXPECT_EQ(e.repo_id, 9);
  ASSERT_EQ(e.data.size(), 1u);
  EXPECT_EQ(DataJSON(e.data), "{\"repo\":" + model::ToJSON(repo) + "}");

  Event log = NewLogEvent(9, "line <1>");
  log.data.emplace("stream", "stdout");
  EXPECT_EQ(log.type, "log");
  EXPECT_EQ(DataJSON(log.data), R"({"message":"line \u003c1\u003e","stream":"stdout"})");

  Data keys{{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"B", "0"}};
  EXPECT_EQ(DataJSON(keys), "{\"B\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
}

}  // namespace
}  // namespace korvane::events
