#include "internal/events/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvane::events {
namespace {

EventPtr logEvent(std::int64_t repo, std::string message) {
  return MakeLogEvent(repo, message, "stream", "stdout");
}

EventPtr statusEvent(std::int64_t repo, std::string_view type) {
  model::Repo r;
  r.id = repo;
  return std::make_shared<const Event>(NewRepoEvent(r, EventType(type)));
}

// The "id: <n>" values of the frames in `text`, in order.
std::vector<std::uint64_t> ids(const std::string& text) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 4, "id: ") == 0) out.push_back(std::stoull(text.substr(at + 4, 20)));
    const std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

// Everything the ring holds from `seq` on through `filter`, in one go.
std::string readAll(EventRing& ring, std::uint64_t seq, const RingFilter& filter = {}) {
  std::string out;
  while (ring.ReadFrom(seq, filter, out, 1 << 20) == EventRing::Read::kData) {
  }
  return out;
}

struct CountingWaiter : RingWaiter {
  std::atomic<int> wakes{0};
  void Wake() override { ++wakes; }
};

TEST(EventRingTest, FrameFormAndJSON) {
  EventRing ring;
  // Invalid UTF-8 in a line becomes U+FFFD; "<" is escaped as everywhere else.
  auto e = logEvent(7, "a\xff<b");
  ring.Append(e);
  const std::string frame = readAll(ring, 0);
  const std::string id = std::to_string(ring.LastID());
  const std::string want = "id: " + id + "\nevent: log\ndata: {\"id\":\"" + e->id.String() +
                           "\",\"type\":\"log\",\"repo_id\":7,\"data\":{\"message\":\"a\\ufffd"
                           "\\u003cb\",\"stream\":\"stdout\"},\"timestamp\":\"" +
                           model::FormatRFC3339(e->timestamp) + "\"}\n\n";
  EXPECT_EQ(frame, want);
  // A bus event keeps the data encoding it already had.
  auto created = statusEvent(3, kRepoCreated);
  const std::string& data = created->EncodedData();
  ring.Append(created);
  std::uint64_t seq = 1;
  std::string out;
  ASSERT_EQ(ring.ReadFrom(seq, {}, out, 1 << 20), EventRing::Read::kData);
  EXPECT_NE(out.find(",\"data\":" + data + ",\"timestamp\":"), std::string::npos) << out;
  EXPECT_EQ(&created->EncodedData(), &data);
}

// The frames the ring builds (in a reused buffer, each event's time text made once for a run
// of equal times, one clock reading per batch) against EventFrame's for the same ids: escapes,
// offsets, encoded data and times that repeat, change and come back.
TEST(EventRingTest, FramesMatchEventFrameByteForByte) {
  model::Time t1{.unix_seconds = 1'800'000'000, .nanos = 123'456'000, .offset_seconds = 0};
  model::Time t2{.unix_seconds = 1'800'000'001, .nanos = 0, .offset_seconds = 3600};
  model::Time t3{.unix_seconds = 1'800'000'001, .nanos = 0, .offset_seconds = -19800};
  auto at = [](Event e, const model::Time& t) {
    e.timestamp = t;
    return std::make_shared<const Event>(std::move(e));
  };
  auto preset = [](Event e) {
    e.PresetEncodedData(R"({"message":"from elsewhere","x":"\u00e9"})");
    return std::make_shared<const Event>(std::move(e));
  };
  model::Repo repo;
  repo.id = 9;
  repo.repo_url = "r\"q\\<>&\u2028";
  const std::vector<std::vector<EventPtr>> batches = {
      {at(NewLogEvent(1, "plain", "stream", "stdout"), t1),
       at(NewLogEvent(1, "quote \" back \\ tab \t nl \n cr \r nul", "stream", "stderr"), t1),
       at(NewLogEvent(1, std::string("ctl \x01\x1f \x7f del", 11), "source", "korvane"), t1),
       at(NewLogEvent(-2, "utf8 \xc3\xa9 bad \xff\xfe </script> \xe2\x80\xa8"), t1)},
      {at(NewLogEvent(1, "", "stream", "stdout"), t2), at(NewLogEvent(1, "same", "s", "t"), t2),
       at(NewLogEvent(1, "offset west", "s", "t"), t3), at(NewLogEvent(1, "back", "s", "t"), t1)},
      {at(NewRepoEvent(repo, EventType(kRepoCreated)), t2),
       at(NewEvent(EventType(kDeployStarted), 9, {{"b", "2"}, {"a", "1"}}), t2),
       preset(NewLogEvent(4, "relayed")), MakeLogEvent(5, std::string(300, 'x'), "stream", "o"),
       MakeLogEvent(5, "now", "stream", "stdout")},
  };
  EventRing ring;
  std::string want;
  std::uint64_t previous = 0;
  for (const std::vector<EventPtr>& batch : batches) {
    const std::uint64_t before = MicrosNow();
    ring.Append(batch);
    const std::string got = readAll(ring, ring.End() - batch.size());
    const std::vector<std::uint64_t> got_ids = ids(got);
    ASSERT_EQ(got_ids.size(), batch.size());
    std::string expected;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Each id is max(previous + 1, the clock read for the batch).
      EXPECT_GE(got_ids[i], std::max(previous + 1, before));
      if (i > 0) EXPECT_EQ(got_ids[i], std::max(got_ids[i - 1] + 1, got_ids[0]));
      expected += EventFrame(got_ids[i], *batch[i]);
      previous = got_ids[i];
    }
    EXPECT_EQ(got, expected);
    want += expected;
  }
  EXPECT_EQ(readAll(ring, 0), want);
  // The type each entry keeps (read by filters) is where the frame has it.
  RingFilter only_started{.types = {std::string(kDeployStarted)}};
  EXPECT_EQ(ids(readAll(ring, 0, only_started)).size(), 1u);
  // Ids given elsewhere build the same frames.
  EventRing sequenced;
  std::vector<EventRing::Sequenced> given;
  for (std::size_t i = 0; i < batches[0].size(); ++i) {
    given.push_back({.id = 100 + i * 7, .event = batches[0][i]});
  }
  sequenced.AppendSequenced(given, 50);
  std::string expected;
  for (const EventRing::Sequenced& s : given) expected += EventFrame(s.id, *s.event);
  EXPECT_EQ(readAll(sequenced, 0), expected);
}

TEST(EventRingTest, IdsGrowInOrderAndAcrossInstances) {
  std::uint64_t last = 0;
  for (int run = 0; run < 3; ++run) {  // each instance stands for a new process
    // A burst can put ids a little ahead of the clock; a restart takes longer than that lead.
    while (MicrosNow() <= last) std::this_thread::yield();
    EventRing ring;
    std::vector<EventPtr> batch;
    for (int i = 0; i < 200; ++i) batch.push_back(logEvent(1, "line " + std::to_string(i)));
    ring.Append(batch);
    const std::string all = readAll(ring, 0);
    const std::vector<std::uint64_t> got = ids(all);
    ASSERT_EQ(got.size(), 200u);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_GT(got[i], last) << "run " << run << " entry " << i;
      last = got[i];
      EXPECT_NE(all.find("line " + std::to_string(i) + "\""), std::string::npos);
    }
    EXPECT_EQ(ring.LastID(), last);
  }
}

TEST(EventRingTest, CountAndByteBounds) {
  EventRing by_count(10, 1 << 20);
  for (int i = 0; i < 25; ++i) by_count.Append(logEvent(1, std::to_string(i)));
  EXPECT_EQ(by_count.Size(), 10u);
  const std::string kept = readAll(by_count, 0);  // before the ring: overflow, nothing
  EXPECT_TRUE(kept.empty());
  const std::string all = readAll(by_count, by_count.End() - 10);
  EXPECT_NE(all.find("\"message\":\"15\""), std::string::npos);
  EXPECT_EQ(all.find("\"message\":\"14\""), std::string::npos);

  const std::string big(1000, 'x');
  EventRing by_bytes(1000, 5000);
  for (int i = 0; i < 20; ++i) by_bytes.Append(logEvent(1, big));
  EXPECT_LE(by_bytes.Bytes(), 5000u);
  EXPECT_GE(by_bytes.Size(), 3u);
  EXPECT_LE(by_bytes.Size(), 4u);
  // One entry larger than the whole bound is still kept, alone.
  EventRing tiny(1000, 100);
  tiny.Append(logEvent(1, big));
  tiny.Append(logEvent(1, big));
  EXPECT_EQ(tiny.Size(), 1u);
}

TEST(EventRingTest, FilterAndBatchLimit) {
  EventRing ring;
  ring.Append(statusEvent(1, kDeployStarted));
  for (int i = 0; i < 10; ++i) ring.Append(logEvent(i % 2 + 1, "l" + std::to_string(i)));
  ring.Append(statusEvent(2, kDeployError));
  RingFilter repo2{.repo_id = 2};
  const std::string two = readAll(ring, 0, repo2);
  EXPECT_EQ(ids(two).size(), 6u);
  RingFilter types{.types = {"deploy_started", "deploy_error"}};
  const std::string status = readAll(ring, 0, types);
  ASSERT_EQ(ids(status).size(), 2u);
  EXPECT_NE(status.find("event: deploy_started\n"), std::string::npos);
  EXPECT_NE(status.find("event: deploy_error\n"), std::string::npos);
  // A small limit still takes one frame per read, and every frame once.
  std::uint64_t seq = 0;
  std::string out;
  int reads = 0;
  while (ring.ReadFrom(seq, {}, out, 1) == EventRing::Read::kData) ++reads;
  EXPECT_EQ(reads, 12);
  EXPECT_EQ(out, readAll(ring, 0));
}

TEST(EventRingTest, ResumePositions) {
  EventRing ring(5, 1 << 20);
  EXPECT_EQ(ring.After(ring.LastID() + MicrosNow() + 1000000000), std::nullopt);
  // An id from before this ring existed (an earlier run) is older than the ring.
  auto before = ring.After(1);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->reset);
  for (int i = 0; i < 3; ++i) ring.Append(logEvent(1, std::to_string(i)));
  const std::vector<std::uint64_t> got = ids(readAll(ring, 0));
  ASSERT_EQ(got.size(), 3u);
  auto after_first = ring.After(got[0]);
  ASSERT_TRUE(after_first);
  EXPECT_FALSE(after_first->reset);
  EXPECT_EQ(after_first->seq, 1u);
  EXPECT_EQ(ring.After(got[2])->seq, ring.End());
  EXPECT_EQ(ring.After(got[2] + 1000000000), std::nullopt);  // never given out
  for (int i = 3; i < 8; ++i) ring.Append(logEvent(1, std::to_string(i)));
  // got[0..2] have left; the last of them was just before the oldest kept: nothing missed.
  auto edge = ring.After(got[2]);
  ASSERT_TRUE(edge);
  EXPECT_FALSE(edge->reset);
  EXPECT_EQ(edge->seq, 3u);
  auto lost = ring.After(got[1]);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(lost->reset);
  EXPECT_EQ(lost->seq, 3u);
}

// Ids given from outside: kept as given, never going back; resuming counts only ids seen.
TEST(EventRingTest, SequencedIdsOnlyGrowAndBoundResume) {
  EventRing ring(3, 1 << 20);
  std::vector<EventRing::Sequenced> batch;
  for (std::uint64_t id : {5, 6, 9}) batch.push_back({id, logEvent(1, std::to_string(id))});
  ring.AppendSequenced(batch, /*floor=*/4);
  // A repeat, an older id and a null event are left out; 12 is taken.
  ring.AppendSequenced(std::vector<EventRing::Sequenced>{
      {9, logEvent(1, "again")}, {7, logEvent(1, "late")}, {10, nullptr}, {12, logEvent(1, "12")}});
  EXPECT_EQ(ids(readAll(ring, 1)), (std::vector<std::uint64_t>{6, 9, 12}));  // 5 left (bound 3)
  EXPECT_EQ(ring.LastID(), 12u);
  EXPECT_EQ(readAll(ring, 1).find("again"), std::string::npos);
  // An id above the latest seen is not one given out, the clock notwithstanding.
  EXPECT_EQ(ring.After(13), std::nullopt);
  struct Case {
    std::uint64_t last_id;
    std::uint64_t seq;
    bool reset;
  };
  // 5 left the ring (count bound 3): a reader that saw it missed nothing; one that saw 4
  // (the floor) missed 5 only when 5 has gone, which it has.
  for (const Case& c : {Case{12, 4, false}, Case{9, 3, false}, Case{6, 2, false}, Case{5, 1, false},
                        Case{4, 1, true}, Case{1, 1, true}}) {
    std::optional<RingStart> start = ring.After(c.last_id);
    ASSERT_TRUE(start) << c.last_id;
    EXPECT_EQ(start->seq, c.seq) << c.last_id;
    EXPECT_EQ(start->reset, c.reset) << c.last_id;
  }
  // A relayed event's frame carries its preset data bytes, whatever its type.
  auto relayed = std::make_shared<Event>(*logEvent(2, "x"));
  relayed->PresetEncodedData(R"({"message":"�","stream":"stdout"})");
  ring.AppendSequenced(std::vector<EventRing::Sequenced>{{20, relayed}});
  std::uint64_t seq = ring.End() - 1;
  std::string out;
  ASSERT_EQ(ring.ReadFrom(seq, {}, out, 1 << 20), EventRing::Read::kData);
  EXPECT_NE(out.find(R"("data":{"message":"�","stream":"stdout"},)"), std::string::npos) << out;
}

// Priming with nothing sets the floor: ids up to it were never here.
TEST(EventRingTest, SequencedFloorWithoutEvents) {
  EventRing ring;
  ring.AppendSequenced({}, 40);
  EXPECT_EQ(ring.After(41), std::nullopt);
  EXPECT_TRUE(ring.After(39)->reset);
  EXPECT_FALSE(ring.After(40)->reset);
  ring.AppendSequenced(std::vector<EventRing::Sequenced>{{41, logEvent(1, "a")}}, 0);
  EXPECT_EQ(ring.After(40)->seq, 0u);
  EXPECT_TRUE(ring.After(39)->reset);  // the floor of the first call stays
}

TEST(EventRingTest, CurrentJob) {
  EventRing ring;
  EXPECT_EQ(ring.CurrentJob(1), ring.End());
  ring.Append(logEvent(1, "old job"));
  ring.Append(logEvent(2, "other"));
  EXPECT_EQ(ring.CurrentJob(1), 0u);  // no start in the ring: its oldest entry
  ring.Append(statusEvent(1, kDeployStarted));
  ring.Append(logEvent(1, "new job"));
  ring.Append(statusEvent(2, kDeployStarted));
  EXPECT_EQ(ring.CurrentJob(1), 2u);
  EXPECT_EQ(ring.CurrentJob(2), 4u);
  EXPECT_EQ(ring.CurrentJob(3), ring.End());
}

TEST(EventRingTest, WaitersAndOverflow) {
  EventRing ring(4, 1 << 20);
  auto waiter = std::make_shared<CountingWaiter>();
  std::uint64_t seq = ring.End();
  std::string out;
  EXPECT_EQ(ring.ReadFrom(seq, {}, out, 1024, waiter), EventRing::Read::kIdle);
  EXPECT_EQ(ring.ReadFrom(seq, {}, out, 1024, waiter), EventRing::Read::kIdle);  // once only
  ring.Append(logEvent(1, "a"));
  EXPECT_EQ(waiter->wakes, 1);
  ring.Append(logEvent(1, "b"));
  EXPECT_EQ(waiter->wakes, 1);  // not registered again: it has not read yet
  // A reader that filters everything out waits like one at the end.
  RingFilter none{.repo_id = 99};
  std::uint64_t other = 0;
  EXPECT_EQ(ring.ReadFrom(other, none, out, 1024, waiter), EventRing::Read::kIdle);
  EXPECT_EQ(other, ring.End());
  // The reader at `seq` falls behind by more than the ring holds.
  for (int i = 0; i < 5; ++i) ring.Append(logEvent(1, "c"));
  EXPECT_EQ(ring.ReadFrom(seq, {}, out, 1024, waiter), EventRing::Read::kOverflow);
  EXPECT_TRUE(out.empty());
  // A waiter that went away is skipped.
  {
    auto gone = std::make_shared<CountingWaiter>();
    std::uint64_t at = ring.End();
    ring.ReadFrom(at, {}, out, 1024, gone);
  }
  ring.Append(logEvent(1, "d"));
}

// One appender, several readers on their own threads: each sees every frame once, in order.
TEST(EventRingTest, ConcurrentReadersSeeEverything) {
  EventRing ring(100000, 64 << 20);
  constexpr int kLines = 20000;
  std::vector<std::thread> readers;
  std::vector<std::vector<std::uint64_t>> got(4);
  const std::uint64_t start = ring.End();
  for (auto& ids_seen : got) {
    readers.emplace_back([&ring, &ids_seen, start] {
      std::uint64_t seq = start;
      while (ids_seen.size() < kLines) {
        std::string out;
        if (ring.ReadFrom(seq, {}, out, 4096) == EventRing::Read::kData) {
          for (std::uint64_t id : ids(out)) ids_seen.push_back(id);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int i = 0; i < kLines; i += 50) {
    std::vector<EventPtr> batch;
    for (int k = 0; k < 50; ++k) batch.push_back(logEvent(1, "x"));
    ring.Append(batch);
  }
  for (auto& t : readers) t.join();
  for (const auto& seen : got) {
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kLines));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  }
}

}  // namespace
}  // namespace korvane::events
