// The job queue as the records show it, on each backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {

// Checks the order, filtering and length of the job queue by turning its entries into text and
// comparing whole lists. Each test builds its state through the store's own calls, then reads the
// queue for everybody and for one user. What a running entry looks like depends on the backend:
// where `Claims()` gives a store, the entry names the instance holding it, and elsewhere the
// instance is absent. An absent instance or user prints as "-", so a missing value shows up in a
// failed comparison.
std::vector<std::string> Shown(const std::vector<QueueEntry>& entries) {
  std::vector<std::string> out;
  for (const QueueEntry& e : entries) {
    out.push_back(std::to_string(e.repo_id) + " " + e.kind + " " +
                  (e.running ? "running" : "waiting") + " " + e.instance.value_or("-") + " " +
                  e.user_id.value_or("-") + (e.preview ? " preview " + *e.preview : ""));
  }
  return out;
}

TEST_P(StoreTest, QueueListsRunningThenWaitingInClaimOrder) {
  const Handle b = backend();
  const std::int64_t a = Created(b.db, "u1", "need_to_deploy").id;
  const std::int64_t done = Created(b.db, "u1", "deployed").id;
  const std::int64_t rolled = Created(b.db, "u2", "need_to_deploy").id;
  const std::int64_t restart = Created(b.db, "u2", "restarting").id;
  const std::int64_t failed = Created(b.db, "u1", "err").id;
  // The rolled record has the same status as the first one; this waiting request is what turns its
  // job from "build" into "rollback".
  ASSERT_OK(b.db.DeployRequests().Put(
      rolled, {.kind = std::string(kRequestRollback), .number = 1, .image = "r/a:1f2e3d4"}));
  (void)done;
  (void)failed;
  const std::string u1 = " u1", u2 = " u2";
  std::vector<std::string> expected;
  if (ClaimStore* claims = b.db.Claims()) {
    // On a shared database the records an instance holds run, in the order taken.
    const std::int64_t ids[] = {rolled};
    // The hour-long claim outlasts the test, so the record still counts as running when the queue
    // is read.
    ASSERT_OK(claims->ClaimIds("inst-a", ids, std::chrono::hours(1)));
    expected = {std::to_string(rolled) + " rollback running inst-a" + u2,
                std::to_string(a) + " build waiting -" + u1,
                std::to_string(restart) + " restart waiting -" + u2};
  } else {
    // In one process the record being deployed runs.
    model::Repo r = b.db.Repos().Get(rolled).value();
    r.status = "deploying";
    // Only the status changes here. The rollback request still waits, so the kind stays "rollback"
    // while the entry moves to the front.
    ASSERT_OK(b.db.Repos().Update(r));
    expected = {std::to_string(rolled) + " rollback running -" + u2,
                std::to_string(a) + " build waiting -" + u1,
                std::to_string(restart) + " restart waiting -" + u2};
  }
  model::Result<std::vector<QueueEntry>> all = b.db.Queue().List();
  ASSERT_OK(all);
  EXPECT_EQ(Shown(*all), expected);
  // Five records exist but three have a job: "deployed" and "err" ask for nothing.
  EXPECT_EQ(b.db.Queue().Length().value(), 3);
  for (const QueueEntry& e : *all) EXPECT_FALSE(e.since.empty());
  model::Result<std::vector<QueueEntry>> mine = b.db.Queue().List(std::string("u1"));
  ASSERT_OK(mine);
  // User u1 owns three records, of which only the "need_to_deploy" one is queued.
  EXPECT_EQ(Shown(*mine), std::vector<std::string>{expected[1]});
  model::Result<std::vector<QueueEntry>> none = b.db.Queue().List(std::string("nobody"));
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_P(StoreTest, QueueListsPreviewJobsUnderTheirRepositoryAfterTheRecords) {
  const Handle b = backend();
  PreviewStore& previews = b.db.Previews();
  const std::int64_t waiting = Created(b.db, "u1", "need_to_deploy").id;
  // The parent is itself deployed and so has no entry of its own; each line with its id comes from
  // a preview.
  const std::int64_t parent = Created(b.db, "u2", "deployed").id;
  const auto made = [&](std::string name) {
    Preview p{.repo_id = parent, .name = std::move(name), .ref = "main"};
    // EXPECT is used because an ASSERT cannot return from a lambda that yields a value. `Create`
    // also fills in the id that the later calls need.
    EXPECT_TRUE(previews.Create(p, model::Time::Now()));
    return p;
  };
  const Preview queued = made("queued");
  Preview running = made("running");
  Preview deployed = made("deployed");
  const Preview torn = made("torn");
  Preview stopped = made("stopped");
  const std::int64_t now_ms = model::Time::Now().UnixNanos() / 1'000'000;
  const std::int64_t hour_ms = 3'600'000;
  // The claim takes milliseconds, and its end lies an hour ahead so that it cannot lapse during
  // the test.
  ASSERT_TRUE(previews.Claim(running.id, "inst-a", now_ms, now_ms + hour_ms).value());
  running.status = "deploying";
  // The update applies only while the stored status is still "need_to_deploy", so its success also
  // shows that claiming left the status alone.
  ASSERT_TRUE(
      previews.UpdateIfStatus(running, "need_to_deploy", model::Time::Now(), false).value());
  deployed.status = "deployed";
  deployed.applied = std::string(kPreviewAppliedRunning);
  ASSERT_TRUE(
      previews.UpdateIfStatus(deployed, "need_to_deploy", model::Time::Now(), false).value());
  // Tearing a preview down queues a "delete" job, whereas the deployed and stopped previews leave
  // the queue.
  ASSERT_TRUE(previews.TearDown(torn.id, "closed", model::Time::Now()).value());
  stopped.status = "stopped";
  stopped.applied = std::string(kPreviewAppliedScaledToZero);
  ASSERT_TRUE(
      previews.UpdateIfStatus(stopped, "need_to_deploy", model::Time::Now(), false).value());

  const std::string p = std::to_string(parent);
  const std::string holder = b.db.Claims() != nullptr ? "inst-a" : "-";
  const std::vector<std::string> expected = {
      p + " build running " + holder + " u2 preview running",
      std::to_string(waiting) + " build waiting - u1",
      p + " build waiting - u2 preview queued",
      p + " delete waiting - u2 preview torn",
  };
  model::Result<std::vector<QueueEntry>> all = b.db.Queue().List();
  ASSERT_OK(all);
  EXPECT_EQ(Shown(*all), expected);
  for (const QueueEntry& e : *all) EXPECT_FALSE(e.since.empty());
  EXPECT_EQ(b.db.Queue().Length().value(), 4);
  model::Result<std::vector<QueueEntry>> mine = b.db.Queue().List(std::string("u2"));
  ASSERT_OK(mine);
  // Index 1 is skipped because that record belongs to u1.
  EXPECT_EQ(Shown(*mine), (std::vector<std::string>{expected[0], expected[2], expected[3]}));
  // A released claim is no longer running; its status still asks for its job.
  ASSERT_OK(previews.Release(running.id, "inst-a"));
  // The released preview moves from the front to its place among the waiting ones, after "queued"
  // and before "torn", as they were created.
  all = b.db.Queue().List();
  ASSERT_OK(all);
  EXPECT_EQ(Shown(*all),
            (std::vector<std::string>{expected[1], expected[2],
                                      p + " build waiting - u2 preview running", expected[3]}));
  (void)queued;
}

}  // namespace korvane::db::storetest
