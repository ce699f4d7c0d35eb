/*
 * Checks the queue's refusals, its order and its two ways of ending a Pop, by stop and by closing.
 */
#include "internal/worker/job_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace korvane::worker {
namespace {

using R = JobQueue::PushResult;

TEST(JobQueueTest, RefusesAnIdWhileWaitingOrInAJob) {
  JobQueue q(2);
  EXPECT_EQ(q.TryPush(7), R::kAccepted);
  EXPECT_EQ(q.TryPush(7), R::kPending);
  EXPECT_EQ(q.TryPush(8), R::kAccepted);
  EXPECT_EQ(q.TryPush(9), R::kFull);
  EXPECT_EQ(q.Pop({}), 7);
  EXPECT_EQ(q.TryPush(7), R::kPending);  // being deployed
  q.Done(7);
  EXPECT_EQ(q.TryPush(7), R::kAccepted);
  q.Close();
  EXPECT_EQ(q.TryPush(10), R::kClosed);
  // Closing refuses new IDs but keeps the waiting ones: 8, then the requeued 7.
  EXPECT_EQ(q.Pop({}), 8);
  EXPECT_EQ(q.Pop({}), 7);
  EXPECT_EQ(q.Pop({}), std::nullopt);
}

TEST(JobQueueTest, PopEndsOnStop) {
  JobQueue q;
  std::stop_source stop;
  std::jthread t([&] { EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt); });
  // May come before or during the wait; t is joined before q is destroyed.
  stop.request_stop();
}

}  // namespace
}  // namespace korvane::worker
