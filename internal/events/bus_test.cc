#include "internal/events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/logging/log.h"

namespace korvane::events {
namespace {

// `id` becomes repo_id, which the tests read back to check order. The event's own `id` is a
// separate value, the one that appears in the log line for a dropped event.
EventPtr makeEvent(std::int64_t id) {
  return std::make_shared<const Event>(NewEvent("repo_created", id, {}));
}

TEST(BusTest, PublishWithoutSubscribersLogsNothing) {
  auto bus = NewBus();
  std::vector<std::string> lines;
  // Declared after `lines`, so it is destroyed first and its callback cannot touch a dead vector.
  logging::Capture capture([&](std::string_view l) { lines.emplace_back(l); });
  bus->Publish(makeEvent(1));
  EXPECT_TRUE(lines.empty());
}

TEST(BusTest, FullSubscriberLosesOnlyItsOwnEvents) {
  auto bus = NewBus();
  std::stop_source stop;
  SubscriptionPtr idle = bus->Subscribe(stop.get_token());
  SubscriptionPtr reader = bus->Subscribe(stop.get_token());
  std::vector<std::string> lines;
  std::vector<EventPtr> published;
  {
    logging::Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    // With capacity 100, `idle` takes events 0 to 99 and loses 100, 101 and 102. That gives three
    // log lines, the first naming published[100]. `reader` is emptied in each round, so it never
    // fills and adds no line.
    for (int i = 0; i < 103; ++i) {
      published.push_back(makeEvent(i));
      bus->Publish(published.back());
      std::optional<EventPtr> got = reader->TryPop();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->get(), published.back().get());  // the very same object
    }
  }
  EXPECT_EQ(idle->Size(), 100u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(
      "Event channel full, dropping event: " + published[100]->id.String() + "\n"))
      << lines[0];
  for (int i = 0; i < 100; ++i) EXPECT_EQ(idle->TryPop()->get(), published[i].get());
}

TEST(BusTest, StopRemovesAndClosesButQueuedEventsDrain) {
  auto bus = NewBus();
  std::stop_source stop;
  SubscriptionPtr sub = bus->Subscribe(stop.get_token());
  bus->Publish(makeEvent(1));
  bus->Publish(makeEvent(2));
  // request_stop runs the registered callbacks on this thread before it returns, so the removal
  // can be checked on the next line without waiting.
  stop.request_stop();
  EXPECT_EQ(bus->SubscriberCount(), 0u);
  bus->Publish(makeEvent(3));
  EXPECT_EQ((*sub->Pop())->repo_id, 1);
  EXPECT_EQ((*sub->Pop())->repo_id, 2);
  // Event 3 was published after the removal and never reached this queue. Being closed and
  // drained, the queue makes Pop return empty; an open one would block here for good.
  EXPECT_EQ(sub->Pop(), std::nullopt);
  EXPECT_TRUE(sub->Closed());
}

TEST(BusTest, AlreadyStoppedSubscriptionIsRemovedAtOnce) {
  auto bus = NewBus();
  std::stop_source stop;
  stop.request_stop();
  // A stop_callback built on a token that has already fired runs inside its constructor, so the
  // subscription is closed by the time Subscribe returns.
  SubscriptionPtr sub = bus->Subscribe(stop.get_token());
  EXPECT_EQ(bus->SubscriberCount(), 0u);
  EXPECT_TRUE(sub->Closed());
}

TEST(BusTest, WakerRunsOnFirstPushAndOnClose) {
  auto bus = NewBus();
  std::stop_source stop;
  std::atomic<int> wakes = 0;
  SubscriptionPtr sub = bus->Subscribe(stop.get_token(), [&] { ++wakes; });
  bus->Publish(makeEvent(1));
  bus->Publish(makeEvent(2));  // queue not empty: no second wake
  EXPECT_EQ(wakes, 1);
  // The waker runs only when a push finds the queue empty, so both events must be taken out before
  // event 3 can count as a second wake.
  while (sub->TryPop()) {
  }
  bus->Publish(makeEvent(3));
  EXPECT_EQ(wakes, 2);
  stop.request_stop();
  // The third wake comes from closing, and it happens although event 3 is still queued.
  EXPECT_EQ(wakes, 3);
}

// With a hook, publications go to it and reach subscribers only through Deliver; without
// one again, Publish delivers.
TEST(BusTest, PublishHookTakesPublicationsUntilDelivered) {
  auto bus = NewBus();
  std::stop_source stop;
  SubscriptionPtr sub = bus->Subscribe(stop.get_token());
  std::vector<EventPtr> hooked;
  bus->SetPublishHook([&](EventPtr e) { hooked.push_back(std::move(e)); });
  const EventPtr a = makeEvent(1);
  bus->Publish(a);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], a);
  EXPECT_EQ(sub->TryPop(), std::nullopt);
  bus->Deliver(hooked[0]);
  EXPECT_EQ(sub->TryPop(), a);
  bus->SetPublishHook({});
  const EventPtr b = makeEvent(2);
  bus->Publish(b);
  EXPECT_EQ(sub->TryPop(), b);
  EXPECT_EQ(hooked.size(), 1u);
}

// A tap sees every delivery in order, is woken only when it asks, counts its listeners among
// the subscribers, and sees nothing once its registration is gone.
TEST(BusTest, TapTakesDeliveriesUntilRemoved) {
  struct Recorder : Tap {
    bool Offer(const EventPtr& event) override {
      offered.push_back(event);
      return offered.size() % 2 == 1;  // asks for a wake-up every other time
    }
    void Wake() override { ++wakes; }
    [[nodiscard]] std::size_t Listeners() const override { return listeners; }
    std::vector<EventPtr> offered;
    int wakes = 0;
    std::size_t listeners = 3;
  };
  auto bus = NewBus();
  std::stop_source stop;
  SubscriptionPtr sub = bus->Subscribe(stop.get_token());
  auto tap = std::make_shared<Recorder>();
  std::unique_ptr<TapRegistration> registration = bus->AddTap(tap);
  EXPECT_EQ(bus->SubscriberCount(), 4u);
  std::vector<EventPtr> published;
  for (int i = 0; i < 5; ++i) {
    published.push_back(makeEvent(i));
    bus->Publish(published.back());
  }
  EXPECT_EQ(tap->offered, published);
  EXPECT_EQ(tap->wakes, 3);
  EXPECT_EQ(sub->Size(), 5u);  // the subscriptions still get everything
  registration.reset();
  EXPECT_EQ(bus->SubscriberCount(), 1u);
  bus->Publish(makeEvent(9));
  EXPECT_EQ(tap->offered.size(), 5u);
  // A registration that outlives its bus does nothing when it goes.
  registration = bus->AddTap(tap);
  bus.reset();
  registration.reset();
}

TEST(SubscriptionTest, PushWaitsForRoomAndFailsOnceClosed) {
  Subscription sub(1);
  ASSERT_TRUE(sub.Push(makeEvent(1), {}));
  EXPECT_FALSE(sub.Push(makeEvent(2), {}, std::chrono::milliseconds(10)));  // full: times out
  // Either order works: if the push comes first it waits until this Pop frees the only slot,
  // otherwise it finds the slot free already.
  std::jthread reader([&] { EXPECT_EQ((*sub.Pop())->repo_id, 1); });
  EXPECT_TRUE(sub.Push(makeEvent(3), {}));  // room made by the reader
  reader.join();
  // Event 3 still fills the only slot and nobody pops, so the push below fails whether Close runs
  // before it or during its wait.
  std::jthread closer([&] { sub.Close(); });
  EXPECT_FALSE(sub.Push(makeEvent(4), {}));  // full, then closed: gives up
  closer.join();
  EXPECT_EQ((*sub.Pop())->repo_id, 3);
  EXPECT_EQ(sub.Pop(), std::nullopt);
}

TEST(SubscriptionTest, PushManyAndPopManyKeepOrderAndStopAtTheFirstEventLeftOut) {
  Subscription sub(4);
  std::vector<EventPtr> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(makeEvent(i));
  // Room for four: the fifth waits, finds none and is not queued; neither is the sixth.
  EXPECT_EQ(sub.PushMany(batch, {}, std::chrono::milliseconds(10)), 4u);
  EXPECT_EQ(batch[4]->repo_id, 4);  // left in place for the caller
  std::vector<EventPtr> out;
  EXPECT_EQ(sub.PopMany(out, 3), 3u);
  // `max` is an upper limit, not an amount to wait for: asking for 10 returns the one event left.
  EXPECT_EQ(sub.PopMany(out, 10), 1u);
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i]->repo_id, i);

  // A writer with more than fits goes on as the reader makes room, in order.
  std::vector<EventPtr> many;
  for (int i = 0; i < 1000; ++i) many.push_back(makeEvent(i));
  std::vector<std::int64_t> seen;
  // PopMany returns 0 here only once the queue is closed and drained, which ends the loop. It
  // appends to `got`, so without the clear, earlier events would be recorded again.
  std::jthread reader([&] {
    std::vector<EventPtr> got;
    while (sub.PopMany(got, 7) > 0) {
      for (const EventPtr& e : got) seen.push_back(e->repo_id);
      got.clear();
    }
  });
  EXPECT_EQ(sub.PushMany(many, {}), 1000u);
  // Close must come before the join, because the reader would otherwise wait forever on an empty
  // open queue.
  sub.Close();
  reader.join();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);

  // Closed: nothing more goes in; a stopped reader gets nothing.
  EXPECT_EQ(sub.PushMany(batch, {}), 0u);
  std::stop_source stop;
  stop.request_stop();
  Subscription other(4);
  ASSERT_TRUE(other.TryPush(makeEvent(1)));
  EXPECT_EQ(other.PopMany(out, 4, stop.get_token()), 0u);
}

TEST(SubscriptionTest, WaitingWriterIsWokenByTryPopAndByClose) {
  Subscription sub(2);
  ASSERT_TRUE(sub.TryPush(makeEvent(1)));
  ASSERT_TRUE(sub.TryPush(makeEvent(2)));
  std::vector<EventPtr> two = {makeEvent(3), makeEvent(4)};
  std::jthread writer([&] { EXPECT_EQ(sub.PushMany(two, {}), 2u); });
  // A coroutine reader takes events with TryPop only; the writer must still hear of room.
  std::vector<std::int64_t> seen;
  while (seen.size() < 4) {
    if (std::optional<EventPtr> e = sub.TryPop()) seen.push_back((*e)->repo_id);
  }
  writer.join();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));

  ASSERT_TRUE(sub.TryPush(makeEvent(5)));
  ASSERT_TRUE(sub.TryPush(makeEvent(6)));
  // The first writer has moved the pointers out of `two`, but the queue stays full until it is
  // closed, so none of these empty pointers can enter it. The thread is joined at the end of the
  // scope, before `two` and `sub` are destroyed.
  std::jthread blocked([&] { EXPECT_EQ(sub.PushMany(two, {}), 0u); });
  sub.Close();
}

// The ring grows from a few slots to the capacity while wrapping around; order and the
// capacity hold throughout.
TEST(SubscriptionTest, GrowingRingKeepsOrderAndCapacity) {
  Subscription sub;
  EXPECT_EQ(sub.Capacity(), 100u);
  std::int64_t next_in = 0, next_out = 0;
  // Uneven pushes and pops so that every growth happens with the head mid-ring.
  for (int step = 0; step < 60; ++step) {
    // next_in advances only when a push is accepted, so queued ids stay consecutive. Two steps add
    // six and take one, a gain of five, so the queue first holds 100 after step 39. From then on
    // each even step takes one event and the next odd step refills that slot, leaving next_in at
    // 130 and next_out at 30.
    for (int i = 0; i < 3 && sub.TryPush(makeEvent(next_in)); ++i) ++next_in;
    if (step % 2 == 0) {
      std::optional<EventPtr> e = sub.TryPop();
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)->repo_id, next_out++);
    }
  }
  while (sub.TryPush(makeEvent(next_in))) ++next_in;
  EXPECT_EQ(sub.Size(), 100u);
  EXPECT_FALSE(sub.TryPush(makeEvent(-1)));
  std::vector<EventPtr> out;
  EXPECT_EQ(sub.PopMany(out, 1000), 100u);
  for (const EventPtr& e : out) EXPECT_EQ(e->repo_id, next_out++);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(sub.TryPop(), std::nullopt);
}

// A reader waiting on an empty queue and a writer waiting on a full one both return when
// their stop token fires.
TEST(SubscriptionTest, StopEndsWaitingReaderAndWriter) {
  // Yielding in every other round varies whether the stop arrives before the other thread starts
  // waiting or during its wait; the result must be the same.
  for (int round = 0; round < 20; ++round) {
    Subscription sub(1);
    std::stop_source reader_stop, writer_stop;
    std::atomic<bool> reader_done = false;
    std::jthread reader([&] {
      EXPECT_EQ(sub.Pop(reader_stop.get_token()), std::nullopt);
      reader_done = true;
    });
    if (round % 2 == 0) std::this_thread::yield();
    reader_stop.request_stop();
    reader.join();
    EXPECT_TRUE(reader_done);

    ASSERT_TRUE(sub.TryPush(makeEvent(1)));
    std::jthread writer([&] { EXPECT_FALSE(sub.Push(makeEvent(2), writer_stop.get_token())); });
    if (round % 2 == 0) std::this_thread::yield();
    writer_stop.request_stop();
    writer.join();
    // The push that was stopped leaves nothing behind: the queue still holds just event 1.
    EXPECT_EQ(sub.Size(), 1u);
    EXPECT_EQ((*sub.TryPop())->repo_id, 1);
  }
}

// A reader that sleeps between events far apart and looks again between close ones: every
// event arrives once and in order across the changes from one way of waiting to the other,
// and a stop or a close ends a reader that has stopped looking.
TEST(SubscriptionTest, ReaderWaitsAcrossSparseAndDenseEvents) {
  Subscription sub(64);
  std::vector<std::int64_t> got;
  std::jthread reader([&] {
    std::vector<EventPtr> out;
    while (sub.PopMany(out, 16) > 0) {
    }
    for (const EventPtr& e : out) got.push_back(e->repo_id);
  });
  std::int64_t next = 0;
  for (int phase = 0; phase < 6; ++phase) {
    const bool sparse = phase % 2 == 0;
    for (int i = 0; i < (sparse ? 5 : 500); ++i) {
      ASSERT_TRUE(sub.Push(makeEvent(next++), {}));
      if (sparse) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader is asleep again
  sub.Close();
  reader.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(next));
  for (std::int64_t i = 0; i < next; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);

  Subscription idle(4);
  std::stop_source stop;
  std::jthread waiting([&] {
    ASSERT_TRUE(idle.Pop(stop.get_token()).has_value());  // after a sleep
    EXPECT_EQ(idle.Pop(stop.get_token()), std::nullopt);  // stopped after a long sleep
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(idle.TryPush(makeEvent(1)));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.request_stop();
  waiting.join();
}

TEST(BusTest, ConcurrentPublishersAndSubscribers) {
  auto bus = NewBus();
  std::stop_source stop;
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < 4; ++i) subs.push_back(bus->Subscribe(stop.get_token()));
  std::vector<std::jthread> readers;
  std::atomic<int> received = 0;
  for (auto& s : subs) {
    // `s` is captured by value, so each thread owns a reference to its subscription. The loop ends
    // when Pop returns empty, after the queue is closed and drained.
    readers.emplace_back([&, s] {
      while (s->Pop()) ++received;
    });
  }
  std::vector<std::jthread> churn;
  // Adds and removes subscriptions while others publish, so the subscriber map changes during
  // delivery.
  churn.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      std::stop_source s;
      auto tmp = bus->Subscribe(s.get_token());
      s.request_stop();
    }
  });
  logging::Capture quiet([](std::string_view) {});
  {
    // The inner scope joins the publishers, so all 200 events have been offered before the stop
    // below.
    std::vector<std::jthread> publishers;
    for (int p = 0; p < 4; ++p) {
      publishers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) bus->Publish(makeEvent(i));
      });
    }
  }
  churn.clear();
  // The stop must precede readers.clear(): it closes the queues, which lets the readers leave Pop.
  // Joining first would hang, as their lambdas take no stop token.
  stop.request_stop();
  readers.clear();
  // Four publishers send 50 events each to four subscribers, so 800 is the ceiling. A full queue
  // may drop some, which rules out an exact count.
  EXPECT_LE(received.load(), 4 * 200);
  EXPECT_GT(received.load(), 0);
  EXPECT_EQ(bus->SubscriberCount(), 0u);
}

}  // namespace
}  // namespace korvane::events
