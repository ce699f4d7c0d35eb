/*
 * Checks the event constructors, the payload container and the cached encoding against exact JSON
 * text. Payloads are mostly compared through DataJSON, which shows key order and values at once.
 * The container test drives one sequence of operations through inline and spilled sizes, and the
 * last test reads a shared event from several threads.
 */
#include "internal/events/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>
#include <vector>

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
  // With 62^8, about 2.2e14, suffixes, a repeat among 1000 IDs has a chance of roughly 2 in a
  // billion even within one second.
  EXPECT_EQ(seen.size(), 1000u);  // same second, different suffixes
}

TEST(EventTest, ConstructorsAndDataJson) {
  const model::Repo repo{.id = 9, .repo_url = "u", .status = "deleted"};
  const Event e = NewRepoEvent(repo, EventType(kRepoDeleted));
  EXPECT_EQ(e.type, "repo_deleted");
  EXPECT_EQ(e.repo_id, 9);
  ASSERT_EQ(e.data.size(), 1u);
  // The record's own JSON comes from model::ToJSON, so only the wrapping object is pinned here.
  EXPECT_EQ(DataJSON(e.data), "{\"repo\":" + model::ToJSON(repo) + "}");

  Event log = NewLogEvent(9, "line <1>");
  ASSERT_EQ(log.data.size(), 1u);
  log.data.emplace("stream", "stdout");
  EXPECT_EQ(log.type, "log");
  EXPECT_EQ(DataJSON(log.data), R"({"message":"line \u003c1\u003e","stream":"stdout"})");

  Data keys{{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"B", "0"}};
  // Byte order puts "B" (0x42) before "a" (0x61) and "\xc3\xa9" last; non-ASCII text is written
  // unescaped.
  EXPECT_EQ(DataJSON(keys), "{\"B\":\"0\",\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
}

TEST(EventTest, RepoInsideAnEventIsACopyAsItStood) {
  model::Repo repo{.id = 3, .repo_url = "u", .status = "deploying"};
  const Event e = NewRepoEvent(repo, EventType(kDeployStarted));
  // Taken before `repo` changes, so a payload that merely referred to the caller's record would
  // differ below.
  const std::string before = DataJSON(e.data);
  repo.status = "deployed";
  repo.repo_url = "changed";
  EXPECT_EQ(DataJSON(e.data), before);
  EXPECT_EQ(std::get<RepoRef>(e.data.at("repo"))->status, "deploying");
  const Event copy = e;  // a copy shares the immutable record and encodes the same
  EXPECT_EQ(copy.EncodedData(), before);
}

// Keys inserted in every order, past the inline slots, come out in ascending byte order;
// emplace keeps a present value, insert_or_assign replaces it.
TEST(DataTest, KeysStaySortedAcrossInlineAndSpilledStorage) {
  std::vector<std::string> keys = {"stream", "message", "a", "\xc3\xa9", "B", "source"};
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  // next_permutation needs the smallest order as its start. The loop ends once "message" comes
  // first, so the body sees the 240 orders that begin with "B" or "a".
  std::sort(keys.begin(), keys.end());
  do {
    // Sizes 1 and 2 stay in the inline slots; 3 to 6 go through the move to the vector.
    for (std::size_t n = 1; n <= keys.size(); ++n) {
      Data d;
      // Each value is derived from its key, so an entry whose halves were separated while shifting
      // shows up below.
      for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(d.emplace(keys[i], keys[i] + "=").second);
      ASSERT_EQ(d.size(), n);
      std::vector<std::string> got;
      for (const auto& [key, value] : d) {
        EXPECT_EQ(std::get<std::string>(value), key + "=");
        got.push_back(key);
      }
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << n;
      EXPECT_FALSE(d.emplace(keys[0], std::string("other")).second);
      EXPECT_EQ(std::get<std::string>(d.at(keys[0])), keys[0] + "=");
      EXPECT_FALSE(d.insert_or_assign(keys[0], std::string("new")).second);
      EXPECT_EQ(std::get<std::string>(d.at(keys[0])), "new");
      EXPECT_EQ(d.find("absent"), d.end());
      EXPECT_FALSE(d.contains("absent"));
      EXPECT_THROW((void)d.at("absent"), std::out_of_range);

      Data copy = d;
      Data moved = std::move(d);
      EXPECT_TRUE(d.empty());  // NOLINT: a moved-from payload is empty and usable
      // The new key must be the only entry, also when `d` had spilled before the move.
      d.emplace("z", std::string("1"));
      EXPECT_EQ(DataJSON(d), R"({"z":"1"})");
      EXPECT_EQ(DataJSON(copy), DataJSON(moved));
      copy = moved;
      EXPECT_EQ(DataJSON(copy), DataJSON(moved));
    }
  } while (std::next_permutation(keys.begin(), keys.end()) && keys[0] < "b");
  Data first_wins{{"k", "1"}, {"k", "2"}};
  EXPECT_EQ(DataJSON(first_wins), R"({"k":"1"})");
}

TEST(EventTest, MakeLogEventMatchesTheConstructors) {
  struct Case {
    std::string_view tag_key, tag, json;
  };
  // The tag key sorts after "message" twice, then before it, then equals it, which covers each
  // branch of MakeLogEvent.
  const Case cases[] = {
      {"stream", "stdout", R"({"message":"m","stream":"stdout"})"},
      {"source", "kubectl", R"({"message":"m","source":"kubectl"})"},
      {"a", "x", R"({"a":"x","message":"m"})"},
      {"message", "t", R"({"message":"t"})"},
  };
  for (const Case& c : cases) {
    const EventPtr e = MakeLogEvent(7, "m", c.tag_key, c.tag);
    const Event old = NewLogEvent(7, "m", c.tag_key, c.tag);
    EXPECT_EQ(e->type, kLog);
    EXPECT_EQ(e->repo_id, 7);
    EXPECT_EQ(DataJSON(e->data), c.json) << c.tag_key;
    EXPECT_EQ(DataJSON(old.data), c.json) << c.tag_key;
    EXPECT_EQ(e->id.View().size(), 23u);
    EXPECT_TRUE(std::regex_match(e->id.String(), std::regex(R"(^\d{14}-[a-zA-Z0-9]{8}$)")));
  }
  const std::string long_line(70000, 'x');
  EXPECT_EQ(
      std::get<std::string>(MakeLogEvent(1, long_line, "stream", "stderr")->data.at("message")),
      long_line);
}

// Readers on many threads get one encoding, made once.
TEST(EventTest, EncodedDataIsMadeOnceAndShared) {
  const EventPtr e = std::make_shared<const Event>(
      NewRepoEvent(model::Repo{.id = 1, .repo_url = "r"}, EventType(kRepoCreated)));
  // Sized up front: each thread writes its own element and the vector does not reallocate
  // meanwhile.
  std::vector<const std::string*> seen(8);
  {
    // The jthreads join when this scope closes, so every pointer is written before the checks read
    // them.
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      readers.emplace_back([&, i] { seen[i] = &e->EncodedData(); });
    }
  }
  // Equal addresses, not just equal text: a thread that loses the race must return the winner's
  // string.
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], DataJSON(e->data));
}

}  // namespace
}  // namespace korvane::events
