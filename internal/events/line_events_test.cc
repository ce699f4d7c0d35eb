#include "internal/events/line_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/events/codec.h"
#include "internal/events/ring.h"
#include "internal/model/time.h"

namespace korvane::events {
namespace {

// Every form an event takes outside the process: its data, its frame, its stored row.
struct Forms {
  std::string data;
  std::string encoded;
  std::string frame;
  std::string row_data;
  std::string message;
};

// Of the event itself, not a copy: a copy makes its encoded form again.
Forms formsOf(const Event& event) {
  const std::string frame = EventFrame(7, event);  // before EncodedData: as the ring makes it
  const EventRow row = ToRow(event);
  auto it = event.data.find("message");
  return {.data = DataJSON(event.data),
          .encoded = event.EncodedData(),
          .frame = frame,
          .row_data = row.data,
          .message = it == event.data.end() ? "<none>" : std::get<std::string>(it->second)};
}

// The forms of `event` as if it had the id `id` (the two makers' ids differ by design).
Forms formsWithID(const Event& event, const EventID& id) {
  Forms forms = formsOf(event);
  std::string& frame = forms.frame;
  if (const std::size_t at = frame.find(event.id.View()); at != std::string::npos) {
    frame.replace(at, EventID::kSize, id.View());
  }
  return forms;
}

TEST(LineEventMakerTest, SameEventsAsMakeLogEventAlsoWhenRecordsComeBack) {
  struct Case {
    std::string message;
    std::string tag_key;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"", "stream", "stdout"},
      {"short", "stream", "stderr"},
      {std::string(99, 'x'), "stream", "stdout"},
      {"quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x01 \xE2\x80\xA6 <b>",
       "source", "kubectl"},
      {std::string(70000, 'y'), "stream", "stdout"},  // beyond the kept buffer
      {"the tag replaces it", "message", "tag text"},
      {"after the replacing tag", "stream", "stdout"},
      {"a", "aaa", "before message in key order"},
  };
  LineEventMaker maker;
  // Three rounds: the second and third reuse the records of the one before (released in
  // between) for other cases, so that stale texts, keys or encodings would show.
  std::set<const Event*> first_round;
  std::size_t reused = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<EventPtr> held;
    for (std::size_t i = 0; i < cases.size() * 8; ++i) {
      const Case& c = cases[(i * (2 * round + 1) + round) % cases.size()];
      EventPtr old = MakeLogEvent(9, c.message, c.tag_key, c.tag);
      EventPtr made = maker.Make(9, old->timestamp, c.message, c.tag_key, c.tag);
      EXPECT_EQ(made->type, kLog);
      EXPECT_EQ(made->repo_id, 9);
      EXPECT_EQ(made->timestamp, old->timestamp);
      const Forms want = formsOf(*old);
      const Forms got = formsWithID(*made, old->id);
      EXPECT_EQ(got.data, want.data) << i;
      EXPECT_EQ(got.encoded, want.encoded) << i;
      EXPECT_EQ(got.frame, want.frame) << i;
      EXPECT_EQ(got.row_data, want.row_data) << i;
      EXPECT_EQ(got.message, want.message) << i;
      // formsOf left an encoded form on the event: the record's next use must not keep it.
      if (round == 0) first_round.insert(made.get());
      if (round > 0) reused += first_round.count(made.get());
      held.push_back(std::move(made));
    }
  }
  EXPECT_GT(reused, 0u) << "no record was used again";
}

TEST(LineEventMakerTest, IdleRecordsStayBounded) {
  std::vector<EventPtr> held;
  {
    LineEventMaker maker;
    for (std::size_t i = 0; i < LineEventMaker::kMaxIdle + 2000; ++i) {
      held.push_back(maker.Make(1, model::Time::Now(), "line", "stream", "stdout"));
    }
  }
  held.clear();
  EXPECT_LE(IdleLineRecords(), LineEventMaker::kMaxIdle + 16);
  EXPECT_GT(IdleLineRecords(), 0u);
}

// Events made on one thread and released on others, as the drainer and the streams do; the
// sanitizer builds check the hand-back.
TEST(LineEventMakerTest, EventsReleasedOnOtherThreadsAreReused) {
  LineEventMaker maker;
  for (int round = 0; round < 20; ++round) {
    std::vector<EventPtr> a, b;
    for (int i = 0; i < 500; ++i) {
      (i % 2 ? a : b)
          .push_back(maker.Make(2, model::Time::Now(), std::string(120, 'z'), "stream", "stdout"));
    }
    std::jthread ta([v = std::move(a)]() mutable { v.clear(); });
    std::jthread tb([v = std::move(b)]() mutable { v.clear(); });
  }
  EventPtr e = maker.Make(2, model::Time::Now(), "last", "stream", "stderr");
  EXPECT_EQ(DataJSON(e->data), R"({"message":"last","stream":"stderr"})");
}

bool alnum(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

TEST(NextSequencedEventIDTest, TimeDigitsThenEightCharactersNeverRepeatedWithinOrAcrossThreads) {
  const model::Time at = model::Time::Now();
  const model::CivilTime c = model::ToCivil(at);
  const std::string prefix = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}-", c.year, c.month, c.day,
                                         c.hour, c.minute, c.second);
  constexpr int kThreads = 4;
  constexpr int kEach = 50000;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        EventID id;
        for (int i = 0; i < kEach; ++i) {
          NextSequencedEventID(at, id);
          ids[t].push_back(id.String());
        }
      });
    }
  }
  std::unordered_set<std::string> all;
  // Each position of the 8 characters takes every one of the 62 values.
  std::vector<std::set<char>> seen(8);
  for (const auto& list : ids) {
    for (const std::string& id : list) {
      ASSERT_EQ(id.size(), EventID::kSize);
      EXPECT_EQ(id.substr(0, 15), prefix) << id;
      ASSERT_TRUE(alnum(id.substr(15))) << id;
      for (std::size_t i = 0; i < 8; ++i) seen[i].insert(id[15 + i]);
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach)) << "an ID repeated";
  for (const auto& chars : seen) EXPECT_EQ(chars.size(), 62u);
}

}  // namespace
}  // namespace korvane::events
