#include "internal/events/lanes.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/events/line_events.h"
#include "tests/support/testsupport.h"

namespace korvane::events {
namespace {

using namespace std::chrono_literals;

EventPtr line(std::int64_t producer, const std::string& text) {
  return MakeLogEvent(producer, text, "stream", "stdout");
}

std::string messageOf(const EventPtr& e) { return std::get<std::string>(e->data.at("message")); }

// A subscription whose reader keeps lanes, as the worker sink is made.
struct Sink {
  std::shared_ptr<LaneHub> hub = std::make_shared<LaneHub>();
  Subscription sub{kSubscriptionCapacity, hub->Waker()};
  Sink() { hub->Attach(sub); }
};

// Reads everything until the subscription is closed and drained.
std::vector<EventPtr> readAll(Sink& sink) {
  std::vector<EventPtr> out;
  while (sink.hub->Take(sink.sub, out, 256) > 0) {
  }
  return out;
}

TEST(LaneHubTest, ForFindsTheAttachedHubUntilDetached) {
  Sink sink;
  Subscription other;
  EXPECT_EQ(LaneHub::For(sink.sub), sink.hub);
  EXPECT_EQ(LaneHub::For(other), nullptr);
  sink.hub->Detach();
  EXPECT_EQ(LaneHub::For(sink.sub), nullptr);
}

// Producers as the workers are: an event into the subscription, then a command's lines
// through a lane, then another event into the subscription; the bus's events come in
// between from a thread of their own. Each producer's events arrive in its order, none lost.
TEST(LaneHubTest, EachProducersOrderKeptAmongTheSubscriptionsEvents) {
  Sink sink;
  constexpr int kProducers = 4;
  constexpr int kCommands = 3;
  constexpr int kLines = 6000;
  std::vector<EventPtr> got;
  std::jthread reader([&] { got = readAll(sink); });
  {
    std::vector<std::jthread> producers;
    for (int p = 1; p <= kProducers; ++p) {
      producers.emplace_back([&, p] {
        LineEventMaker maker;
        for (int c = 0; c < kCommands; ++c) {
          ASSERT_TRUE(sink.sub.Push(line(p, "start " + std::to_string(c)), {}, 30s));
          std::shared_ptr<Lane> lane = sink.hub->Open();
          ASSERT_NE(lane, nullptr);
          std::vector<EventPtr> batch;
          for (int i = 0; i < kLines; ++i) {
            batch.push_back(maker.Make(p, model::Time::Now(),
                                       std::to_string(c) + " " + std::to_string(i), "stream",
                                       "stdout"));
            if (batch.size() == static_cast<std::size_t>(1 + (i * 7 + p) % 97)) {
              EXPECT_EQ(lane->Put(batch, 30s), batch.size());
              batch.clear();
              if (i % 5 == 0) lane->Wake();
            }
          }
          EXPECT_EQ(lane->Put(batch, 30s), batch.size());
          lane->Finish(30s);
          ASSERT_TRUE(sink.sub.Push(line(p, "end " + std::to_string(c)), {}, 30s));
        }
      });
    }
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(sink.sub.Push(line(0, std::to_string(i)), {}, 30s));
    });
  }
  sink.sub.Close();
  reader.join();

  std::map<std::int64_t, std::vector<std::string>> by_producer;
  for (const EventPtr& e : got) by_producer[e->repo_id].push_back(messageOf(e));
  for (int p = 1; p <= kProducers; ++p) {
    std::vector<std::string> want;
    for (int c = 0; c < kCommands; ++c) {
      want.push_back("start " + std::to_string(c));
      for (int i = 0; i < kLines; ++i) want.push_back(std::to_string(c) + " " + std::to_string(i));
      want.push_back("end " + std::to_string(c));
    }
    EXPECT_TRUE(by_producer[p] == want) << "producer " << p << ": " << by_producer[p].size()
                                        << " events, " << want.size() << " wanted";
  }
  EXPECT_EQ(by_producer[0].size(), 2000u);
}

// The same on one thread, step by step: what a producer queued in the subscription before
// opening a lane comes first, what it queues after Finish comes last.
TEST(LaneHubTest, ALanesEventsComeBetweenWhatItsProducerQueuedBeforeAndAfter) {
  Sink sink;
  ASSERT_TRUE(sink.sub.Push(line(1, "before"), {}, 1s));
  std::shared_ptr<Lane> lane = sink.hub->Open();
  std::vector<EventPtr> lines = {line(1, "l1"), line(1, "l2"), line(1, "l3")};
  ASSERT_EQ(lane->Put(lines, 1s), 3u);
  std::vector<EventPtr> out;
  while (out.size() < 4) ASSERT_GT(sink.hub->Take(sink.sub, out, 2), 0u);
  lane->Finish(1s);
  ASSERT_TRUE(sink.sub.Push(line(1, "after"), {}, 1s));
  ASSERT_GT(sink.hub->Take(sink.sub, out, 100), 0u);
  std::vector<std::string> got;
  for (const EventPtr& e : out) got.push_back(messageOf(e));
  EXPECT_EQ(got, (std::vector<std::string>{"before", "l1", "l2", "l3", "after"}));
}

// A reader that takes nothing: a full lane drops an event after its wait, and the next event
// waits again; Finish gives up on what is left, which the reader then drops.
TEST(LaneHubTest, FullLaneDropsAfterEachWaitAndFinishGivesUpOnAStalledReader) {
  Sink sink;
  std::shared_ptr<Lane> lane = sink.hub->Open();
  LineEventMaker maker;
  std::vector<EventPtr> batch;
  for (std::size_t i = 0; i < Lane::kCapacity + 3; ++i) {
    batch.push_back(maker.Make(1, model::Time::Now(), std::to_string(i), "stream", "stdout"));
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lane->Put(batch, 20ms), Lane::kCapacity);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);  // three waits of 20 ms

  std::vector<EventPtr> out;
  EXPECT_EQ(sink.hub->Take(sink.sub, out, 100000), Lane::kCapacity);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(messageOf(out[i]), std::to_string(i));

  // Room again; then nobody reads until Finish has given up.
  std::vector<EventPtr> more = {line(1, "kept"), line(1, "given up")};
  EXPECT_EQ(lane->Put(std::span(more).first(1), 1s), 1u);
  out.clear();
  EXPECT_EQ(sink.hub->Take(sink.sub, out, 100000), 1u);
  EXPECT_EQ(lane->Put(std::span(more).subspan(1), 1s), 1u);
  lane->Finish(20ms);
  ASSERT_TRUE(sink.sub.Push(line(1, "after"), {}, 1s));
  out.clear();
  EXPECT_EQ(sink.hub->Take(sink.sub, out, 100000), 1u);
  EXPECT_EQ(messageOf(out.at(0)), "after");
}

TEST(LaneHubTest, FinishReturnsOnceTheReaderHasTakenEverything) {
  Sink sink;
  std::shared_ptr<Lane> lane = sink.hub->Open();
  std::vector<EventPtr> batch;
  for (int i = 0; i < 3000; ++i) batch.push_back(line(1, std::to_string(i)));
  ASSERT_EQ(lane->Put(batch, 30s), 3000u);
  // What the producer pushes after Finish (its status) comes after every line of the lane.
  std::vector<EventPtr> out;
  {
    std::jthread reader([&] {
      std::this_thread::sleep_for(50ms);
      while (out.size() < 3001 && sink.hub->Take(sink.sub, out, 100) > 0) {
      }
    });
    lane->Finish(30s);
    ASSERT_TRUE(sink.sub.Push(line(1, "after"), {}, 30s));
  }
  sink.sub.Close();
  ASSERT_EQ(out.size(), 3001u);
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(messageOf(out[i]), std::to_string(i));
  EXPECT_EQ(messageOf(out[3000]), "after");
}

TEST(LaneHubTest, AClosedSinkEndsTheReaderAndTheLanesTakeNoMore) {
  Sink sink;
  std::shared_ptr<Lane> lane = sink.hub->Open();
  std::vector<EventPtr> first = {line(1, "queued before the close")};
  ASSERT_EQ(lane->Put(first, 1s), 1u);
  ASSERT_TRUE(sink.sub.Push(line(2, "in the subscription"), {}, 1s));
  sink.sub.Close();
  std::vector<EventPtr> out = readAll(sink);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(messageOf(out[0]), "in the subscription");
  EXPECT_EQ(messageOf(out[1]), "queued before the close");
  EXPECT_TRUE(sink.hub->Closed());
  std::vector<EventPtr> later = {line(1, "late")};
  EXPECT_EQ(lane->Put(later, 1s), 0u);
  lane->Finish(30s);  // returns at once
  EXPECT_EQ(sink.hub->Open(), nullptr);
}

// The reader sleeps while nothing comes (it does not spin), and wakes for a lane's events
// and for the subscription's.
TEST(LaneHubTest, IdleReaderSleepsAndWakesForEitherSide) {
  Sink sink;
  std::shared_ptr<Lane> lane = sink.hub->Open();
  std::atomic<int> got = 0;
  std::atomic<clockid_t> cpu_clock{};
  std::atomic<bool> ready = false;
  std::jthread reader([&] {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    cpu_clock = clock;
    ready = true;
    std::vector<EventPtr> out;
    while (sink.hub->Take(sink.sub, out, 100) > 0) got = static_cast<int>(out.size());
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return ready.load(); }, 10s));
  auto cpu = [&] {
    timespec ts{};
    clock_gettime(cpu_clock.load(), &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::this_thread::sleep_for(50ms);
  const auto before = cpu();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpu() - before, 100ms) << "the idle reader used the CPU";

  std::vector<EventPtr> one = {line(1, "a")};
  ASSERT_EQ(lane->Put(one, 1s), 1u);
  lane->Wake();
  EXPECT_TRUE(testsupport::WaitFor([&] { return got.load() == 1; }, 10s));
  ASSERT_TRUE(sink.sub.Push(line(2, "b"), {}, 1s));
  EXPECT_TRUE(testsupport::WaitFor([&] { return got.load() == 2; }, 10s));
  lane->Finish(30s);
  sink.sub.Close();
}

}  // namespace
}  // namespace korvane::events
