#include "internal/reconciler/reconciler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "tests/support/testsupport.h"

namespace korvane::reconciler {
namespace {

using worker::JobQueue;

class ReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Open(dir_.str() + "/test.db");
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
  }

  model::Repo create(const std::string& status) {
    model::Repo r{.repo_url = "u", .status = status, .user_id = "x", .type = "nodejs"};
    // Only a failed record carries an error text, so the retry test can see that the reset clears
    // it.
    if (status == "err") r.last_error = "boom";
    EXPECT_TRUE(store().Create(r));
    return r;
  }

  db::RepoStore& store() { return db::NewRepoStore(*db_); }

  // Runs one pass and returns its log lines without the date prefix.
  std::vector<std::string> pass(Reconciler& r) {
    std::vector<std::string> lines;
    // Drops the 20 characters of the prefix and the final newline, 21 in all: a 50-character line
    // leaves 29. A line shorter than 20 characters would make substr throw.
    logging::Capture capture(
        [&](std::string_view l) { lines.emplace_back(l.substr(20, l.size() - 21)); });
    EXPECT_TRUE(r.reconcile());
    return lines;
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the directory must outlive the open database.
  testsupport::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  // The expected lines and sizes below depend on this capacity of three.
  JobQueue jobs_{3};
};

TEST_F(ReconcilerTest, EmptyDatabaseLogsNothing) {
  Reconciler r(*db_, jobs_, std::chrono::seconds(1));
  EXPECT_TRUE(pass(r).empty());
  EXPECT_EQ(jobs_.Size(), 0u);
}

TEST_F(ReconcilerTest, QueuesNewestFirstAndLogsWhatDidNotFit) {
  std::vector<model::Repo> repos;
  for (int i = 0; i < 5; ++i) repos.push_back(create("need_to_deploy"));
  create("deployed");
  Reconciler r(*db_, jobs_, std::chrono::seconds(1));
  // Five records wait and three slots are free: indexes 4, 3 and 2 are queued, 1 and 0 are
  // skipped. The deployed record leaves no line.
  const std::vector<std::string> want = {
      "Enqueued deployment job for repo " + std::to_string(repos[4].id),
      "Enqueued deployment job for repo " + std::to_string(repos[3].id),
      "Enqueued deployment job for repo " + std::to_string(repos[2].id),
      "Job queue full, skipping repo " + std::to_string(repos[1].id),
      "Job queue full, skipping repo " + std::to_string(repos[0].id),
  };
  EXPECT_EQ(pass(r), want);
  // Waiting IDs are not queued twice; the rest still do not fit.
  EXPECT_EQ(pass(r), std::vector<std::string>(want.begin() + 3, want.end()));
  EXPECT_EQ(jobs_.Size(), 3u);
  EXPECT_EQ(store().Get(repos[4].id)->status, "need_to_deploy");  // records untouched
}

TEST_F(ReconcilerTest, RetriesFailedRecordsOnlyAfterMoreThanTheDelay) {
  const model::Repo failed = create("err");
  model::Time now = failed.updated_at;
  // The clock captures `now` by reference, so changing the variable moves this reconciler's time
  // between passes.
  Reconciler r(*db_, jobs_, std::chrono::seconds(1), [&] { return now; });

  now.unix_seconds += 300;  // exactly 300 s: not yet
  EXPECT_TRUE(pass(r).empty());
  EXPECT_EQ(store().Get(failed.id)->status, "err");

  now.nanos += 1;  // one nanosecond more
  // Carries into the seconds, since nanos must stay below 1'000'000'000: 999'999'999 plus one
  // becomes 0 in the next second.
  if (now.nanos == 1'000'000'000) {
    now.nanos = 0;
    ++now.unix_seconds;
  }
  EXPECT_EQ(pass(r),
            std::vector<std::string>{"Enqueued retry job for repo " + std::to_string(failed.id)});
  const model::Repo reset = *store().Get(failed.id);
  EXPECT_EQ(reset.status, "need_to_deploy");
  EXPECT_EQ(reset.last_error, std::nullopt);
  EXPECT_EQ(jobs_.Pop({}), failed.id);
}

// With a queue limit, failed records due for their retry wait while the queue is full and are
// reset only as far as there is room.
TEST_F(ReconcilerTest, RetriesWaitForRoomUnderTheQueueLimit) {
  const model::Repo waiting_a = create("need_to_deploy");
  const model::Repo waiting_b = create("need_to_deploy");
  const model::Repo failed_a = create("err");
  const model::Repo failed_b = create("err");
  model::Time now = failed_b.updated_at;
  now.unix_seconds += 301;
  Reconciler r(*db_, jobs_, std::chrono::seconds(1), [&] { return now; });
  r.SetQueueLimit(2);
  const auto statusOf = [&](const model::Repo& repo) { return store().Get(repo.id)->status; };

  (void)pass(r);
  EXPECT_EQ(statusOf(failed_a), "err");
  EXPECT_EQ(statusOf(failed_b), "err");

  // One place frees: one retry takes it, the other waits on.
  model::Repo done = *store().Get(waiting_a.id);
  done.status = "deployed";
  ASSERT_TRUE(store().Update(done));
  (void)pass(r);
  const int reset =
      (statusOf(failed_a) == "need_to_deploy") + (statusOf(failed_b) == "need_to_deploy");
  EXPECT_EQ(reset, 1);
  EXPECT_EQ(db_->Queue().Length().value(), 2);

  // Room for the other too: it is reset on the next pass.
  model::Repo other = *store().Get(waiting_b.id);
  other.status = "deployed";
  ASSERT_TRUE(store().Update(other));
  (void)pass(r);
  EXPECT_EQ(statusOf(failed_a), "need_to_deploy");
  EXPECT_EQ(statusOf(failed_b), "need_to_deploy");
}

// With the cluster lifecycle, a record deleted after the failed ones were listed is not
// brought back by the retry of its old failure; the delete itself is what runs.
TEST_F(ReconcilerTest, RetryOfAnOldFailureLeavesARecordDeletedMeanwhile) {
  const model::Repo failed = create("err");
  model::Time later = failed.updated_at;
  later.unix_seconds += 301;
  bool deleted = false;
  Reconciler r(*db_, jobs_, std::chrono::seconds(1), [&] {
    if (!deleted) {  // the first look at the clock comes after the listing
      deleted = true;
      model::Repo gone = *store().Get(failed.id);
      gone.status = "deleted";
      EXPECT_TRUE(store().Update(gone));
    }
    return later;
  });
  r.EnableLifecycle(nullptr);
  EXPECT_EQ(pass(r), std::vector<std::string>{"Enqueued lifecycle job for repo " +
                                              std::to_string(failed.id)});
  EXPECT_TRUE(deleted);
  EXPECT_EQ(store().Get(failed.id)->status, "deleted");
}

TEST_F(ReconcilerTest, RetryThatDoesNotFitStaysWaiting) {
  // Fills all three slots with ids that have no record here, so the retry finds no room.
  for (std::int64_t id : {901, 902, 903}) jobs_.TryPush(id);
  const model::Repo failed = create("err");
  model::Time later = failed.updated_at;
  later.unix_seconds += 301;
  Reconciler r(*db_, jobs_, std::chrono::seconds(1), [&] { return later; });
  EXPECT_EQ(pass(r), std::vector<std::string>{"Job queue full, skipping retry for repo " +
                                              std::to_string(failed.id)});
  // The reset is kept although no job was queued: the record now counts as waiting, so a later
  // pass can queue it without another retry delay.
  EXPECT_EQ(store().Get(failed.id)->status, "need_to_deploy");
}

TEST_F(ReconcilerTest, ListingErrorEndsThePass) {
  auto opened = db::Open(dir_.str() + "/empty.db");  // no table
  Reconciler r(*opened, jobs_, std::chrono::seconds(1));
  model::Status s = r.reconcile();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to list repos by status: no such table: repos");
}

TEST_F(ReconcilerTest, RunTicksUntilStopped) {
  const model::Repo waiting = create("need_to_deploy");
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Capture capture([&](std::string_view l) {
    // The callback also runs on the thread that executes Run, so the vector is shared.
    std::lock_guard lock(mu);
    lines.emplace_back(l.substr(20, l.size() - 21));
  });
  Reconciler r(*db_, jobs_, std::chrono::milliseconds(20));
  std::stop_source stop;
  // The lambda ignores the jthread's own token, so `stop` must be requested before the join, or
  // the join would never return.
  std::jthread run([&] { r.Run(stop.get_token()); });
  EXPECT_EQ(jobs_.Pop({}), waiting.id);  // queued by a tick
  stop.request_stop();
  run.join();
  std::lock_guard lock(mu);
  // A lower bound, because another tick may come between the pop and the stop; only the first two
  // lines and the last are fixed.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Reconciler started");
  EXPECT_EQ(lines[1], "Enqueued deployment job for repo " + std::to_string(waiting.id));
  EXPECT_EQ(lines.back(), "Reconciler shutting down");
}

TEST_F(ReconcilerTest, IntervalPastTheClocksRangeNeverTicks) {
  // Now plus such an interval does not fit the clock: a deadline that wrapped around would
  // lie in the past and every wait would end at once, one pass after another.
  (void)create("need_to_deploy");
  // The second interval still fits in 64-bit nanoseconds, with about 1.85 s to spare, so adding it
  // to a nanosecond clock reading beyond that overflows just as the maximum does.
  for (const auto interval : {std::chrono::nanoseconds::max(),
                              std::chrono::nanoseconds(std::chrono::seconds(9223372035))}) {
    std::mutex mu;
    std::vector<std::string> lines;
    logging::Capture capture([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l.substr(20, l.size() - 21));
    });
    Reconciler r(*db_, jobs_, interval);
    std::stop_source stop;
    std::jthread run([&] { r.Run(stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
    run.join();
    std::lock_guard lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"Reconciler started", "Reconciler shutting down"}));
    // The waiting record would have been queued by any pass, so an empty queue shows that none
    // ran.
    EXPECT_EQ(jobs_.Size(), 0u);
  }
}

TEST_F(ReconcilerTest, RecoverInterruptedRequeuesDeployingRecords) {
  const model::Repo stuck = create("deploying");
  const model::Repo done = create("deployed");
  std::vector<std::string> lines;
  {
    logging::Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(RecoverInterrupted(*db_));
  }
  EXPECT_EQ(store().Get(stuck.id)->status, "need_to_deploy");
  EXPECT_EQ(store().Get(done.id)->status, "deployed");
  ASSERT_EQ(lines.size(), 1u);
  // These lines are captured whole, with prefix and newline, so only the ending is compared.
  EXPECT_TRUE(lines[0].ends_with("Recovered interrupted deployment of repo " +
                                 std::to_string(stuck.id) + "\n"));
}

TEST_F(ReconcilerTest, LifecyclePassQueuesDueActionsAndCancelsRunningJobsOfStopOrDelete) {
  const model::Repo stopped = create("stopped");
  const model::Repo deleted = create("deleted");
  const model::Repo restarting = create("restarting");
  const model::Repo done = create("stopped");
  create("deployed");
  ASSERT_OK(db_->Lifecycle().Applied(done.id, db::kAppliedScaledToZero));
  // The stopped and the restarting repositories have a deployment job already.
  ASSERT_EQ(jobs_.TryPush(stopped.id), JobQueue::PushResult::kAccepted);
  ASSERT_EQ(jobs_.TryPush(restarting.id), JobQueue::PushResult::kAccepted);
  worker::CancelRegistry cancels;
  std::stop_source stopped_job, restarting_job;
  cancels.Begin(stopped.id, stopped_job);
  cancels.Begin(restarting.id, restarting_job);

  Reconciler off(*db_, jobs_, std::chrono::seconds(1));
  EXPECT_TRUE(pass(off).empty());
  EXPECT_EQ(jobs_.Size(), 2u);

  Reconciler r(*db_, jobs_, std::chrono::seconds(1));
  r.EnableLifecycle(&cancels);
  const std::vector<std::string> want = {
      "Cancelled the running job of repo " + std::to_string(stopped.id) + ": status is stopped",
      "Enqueued lifecycle job for repo " + std::to_string(deleted.id),
  };
  EXPECT_EQ(pass(r), want);
  EXPECT_TRUE(stopped_job.stop_requested());
  EXPECT_FALSE(restarting_job.stop_requested());  // a restart waits for the job
  EXPECT_EQ(jobs_.Size(), 3u);
  // Cancelled once: the next pass logs nothing new.
  EXPECT_TRUE(pass(r).empty());
}

}  // namespace
}  // namespace korvane::reconciler
