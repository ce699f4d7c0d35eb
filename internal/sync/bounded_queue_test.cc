/*
 * Checks what pushes and pops return when the queue is full, closed or drained, and that a Pop on
 * another thread ends on a push, a stop or a close.
 */
#include "internal/sync/bounded_queue.h"

#include <thread>

#include <gtest/gtest.h>

namespace korvane::sync {
namespace {

using Q = BoundedQueue<std::int64_t>;

TEST(BoundedQueueTest, FullClosedAndDrain) {
  Q q(2);
  EXPECT_EQ(q.TryPush(1), Q::PushResult::kAccepted);
  EXPECT_EQ(q.TryPush(2), Q::PushResult::kAccepted);
  EXPECT_EQ(q.TryPush(3), Q::PushResult::kFull);
  q.Close();
  EXPECT_EQ(q.TryPush(4), Q::PushResult::kClosed);
  // Closing keeps the items already accepted, in order.
  EXPECT_EQ(q.Pop({}), 1);
  EXPECT_EQ(q.Pop({}), 2);
  EXPECT_EQ(q.Pop({}), std::nullopt);
}

TEST(BoundedQueueTest, PopWakesOnPushStopAndClose) {
  Q q(1);
  std::jthread taker([&](std::stop_token) { EXPECT_EQ(q.Pop({}), 7); });
  EXPECT_EQ(q.TryPush(7), Q::PushResult::kAccepted);
  taker.join();

  std::stop_source stop;
  std::jthread stopped([&](std::stop_token) { EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt); });
  // No sleep is needed: Pop gives the same result whether the stop comes before or during its
  // wait.
  stop.request_stop();
  stopped.join();

  std::jthread closed([&](std::stop_token) { EXPECT_EQ(q.Pop({}), std::nullopt); });
  q.Close();
  closed.join();
}

}  // namespace
}  // namespace korvane::sync
