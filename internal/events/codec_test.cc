#include "internal/events/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/events/ring.h"

namespace korvane::events {
namespace {

model::Time at(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t offset) {
  return model::Time{.unix_seconds = unix_seconds, .nanos = nanos, .offset_seconds = offset};
}

// Encodes `original`, decodes the row and checks that the copy is the same event: fields,
// payload values, and the very bytes of its data and of its stream frame.
void expectRoundTrip(const Event& original) {
  const EventRow row = ToRow(original);
  EXPECT_EQ(row.data, DataJSON(original.data));
  model::Result<EventPtr> back = FromRow(row);
  ASSERT_TRUE(back) << back.error().message;
  const Event& copy = **back;
  EXPECT_EQ(copy.id, original.id);
  EXPECT_EQ(copy.type, original.type);
  EXPECT_EQ(copy.repo_id, original.repo_id);
  EXPECT_EQ(copy.timestamp, original.timestamp);
  EXPECT_EQ(copy.EncodedData(), original.EncodedData());
  EXPECT_EQ(EventFrame(42, copy), EventFrame(42, original));
  EXPECT_EQ(ToRow(copy), row);
  ASSERT_EQ(copy.data.size(), original.data.size());
  for (const auto& [key, value] : original.data) {
    ASSERT_TRUE(copy.data.contains(key)) << key;
    const Value& got = copy.data.at(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << key;
      EXPECT_EQ(std::get<std::string>(got), *text) << key;
    }
  }
}

TEST(EventCodecTest, RoundTrips) {
  model::Repo repo{.id = 17,
                   .repo_url = "https://git.example/team/app.git",
                   .status = "err",
                   .user_id = "u-\xc3\xa9",
                   .type = "nodejs",
                   .image_tag = std::nullopt,
                   .last_error = "exit status 1: \"quoted\"\n<tag>",
                   .created_at = at(1710000000, 123456789, 3600),
                   .updated_at = at(1710000001, 5, -7 * 3600 - 1800)};
  Event status = NewRepoEvent(repo, EventType(kDeployError));
  status.timestamp = at(1710000002, 999999999, 19800);
  expectRoundTrip(status);
  model::Result<EventPtr> back = FromRow(ToRow(status));
  ASSERT_TRUE(back);
  const RepoRef copy = std::get<RepoRef>((*back)->data.at("repo"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, repo);  // every field, times to the nanosecond with their offset

  repo.image_tag = "registry/app:1";
  repo.last_error.reset();
  expectRoundTrip(NewRepoEvent(repo, EventType(kRepoCreated)));

  // Control characters, non-ASCII text, HTML characters and U+2028 in a log line.
  expectRoundTrip(NewLogEvent(3, "\x01tab\there\r\n\xe2\x80\xa8 <b>&amp; \xf0\x9f\x9a\x80 \xd0\x96",
                              "stream", "stderr"));
  expectRoundTrip(NewLogEvent(3, "", "source", "kubectl"));
  // A large payload: 1 MiB of text in one line.
  expectRoundTrip(NewLogEvent(4, std::string(1 << 20, 'x') + "\"end\"", "stream", "stdout"));
  // More keys than fit inline, and a null record.
  expectRoundTrip(
      NewEvent("custom", 5, Data{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"repo", RepoRef()}}));
}

// Invalid UTF-8 is replaced when the original encodes; the copy keeps those bytes, not a
// second encoding of the decoded text.
TEST(EventCodecTest, CopyKeepsTheOriginalBytes) {
  const Event line = NewLogEvent(8, "bad \xff byte", "stream", "stdout");
  model::Result<EventPtr> back = FromRow(ToRow(line));
  EXPECT_FALSE(line.HasEncodedData());  // a row leaves the original as it was
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(std::get<std::string>((*back)->data.at("message")), "bad \xef\xbf\xbd byte");
  EXPECT_EQ((*back)->EncodedData(), R"({"message":"bad \ufffd byte","stream":"stdout"})");
  EXPECT_EQ(EventFrame(1, **back), EventFrame(1, line));
}

TEST(EventCodecTest, MalformedRowsAreErrors) {
  const EventRow good = ToRow(NewLogEvent(1, "m", "stream", "stdout"));
  struct Case {
    const char* name;
    EventRow row;
  };
  auto with = [&](auto change) {
    EventRow row = good;
    change(row);
    return row;
  };
  const Case cases[] = {
      {"short id", with([](EventRow& r) { r.event_id = "123"; })},
      {"not JSON", with([](EventRow& r) { r.data = "{\"message\":"; })},
      {"not an object", with([](EventRow& r) { r.data = "[1]"; })},
      {"number value", with([](EventRow& r) { r.data = R"({"message":1})"; })},
      {"record without id", with([](EventRow& r) { r.data = R"({"repo":{"status":"x"}})"; })},
      {"record with a number status", with([](EventRow& r) {
         r.data =
             R"({"repo":{"id":1,"repo_url":"u","status":2,"user_id":"","type":"","image_tag":null,)"
             R"("last_error":null,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"}})";
       })},
  };
  for (const Case& c : cases) EXPECT_FALSE(FromRow(c.row)) << c.name;
}

}  // namespace
}  // namespace korvane::events
