// The reconciler and the lease keeper on a database several instances share.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/db/postgres/pg.h"
#include "internal/logging/log.h"
#include "internal/reconciler/lease_keeper.h"
#include "internal/reconciler/reconciler.h"
#include "internal/worker/lifecycle.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::reconciler {
namespace {

using std::chrono::milliseconds;
using worker::JobQueue;
// Runs reconcilers and the lease keeper against a PostgreSQL database made fresh for each test,
// with several Reconciler objects in one process standing for the instances that share it. Tests
// set up and read rows with plain SQL over a connection of their own, drive passes and renewals by
// hand or on threads, and check the queues, the claim columns and the exact log lines. An hour
// serves as the tick, and as the lease where expiry is not the subject, so that neither comes
// round during a test.
constexpr milliseconds kHour = std::chrono::hours(1);

// Log lines without their date prefix, from every thread.
class Lines {
 public:
  // Leaves the buffer empty, so that the next comparison sees just the lines logged after this
  // call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // Matches whole lines and removes none, for tests where threads log in no fixed order.
  [[nodiscard]] std::size_t Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last: it is built after the mutex and the vector its callback uses, and destroyed
  // before them.
  logging::Capture capture_{[this](std::string_view l) {
    std::lock_guard lock(mu_);
    // Drops the first 20 characters and the last one: a captured line of 30 characters keeps 9.
    lines_.emplace_back(l.substr(20, l.size() - 21));
  }};
};

class ClaimsReconcilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo_.empty());
    db_ = db::OpenPostgres(conninfo_, 4);
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
    model::Result<std::unique_ptr<db::PgConnection>> conn = db::PgConnection::Connect(conninfo_);
    ASSERT_OK(conn);
    raw_ = std::move(*conn);
  }

  // First column of the first row. A failed statement and a result without rows both give "", the
  // failure also failing the test; an SQL null gives "NULL". Updates in the tests therefore end in
  // RETURNING id, so that a non-empty value proves a row was changed.
  std::string value(const std::string& sql) {
    model::Result<db::PgResult> res = raw_->Exec(sql);
    EXPECT_TRUE(res) << sql << ": " << res.error().message;
    if (!res || res->Rows() == 0) return "";
    return res->IsNull(0, 0) ? "NULL" : std::string(res->Text(0, 0));
  }

  // The default updated_at lies far in the past, so that a record inserted as "err" is past its
  // retry delay at once.
  std::int64_t insert(const std::string& status,
                      const std::string& updated_at = "2024-01-01 00:00:00+00:00") {
    return std::stoll(
        value("INSERT INTO repos (repo_url, status, user_id, type, last_error, created_at, "
              "updated_at) VALUES ('u', '" +
              status + "', 'u1', 'nodejs', 'boom', '2024-01-01 00:00:00+00:00', '" + updated_at +
              "') RETURNING id"));
  }

  // "NULL" means that nobody claims the record, "" that there is no such record.
  std::string holder(std::int64_t id) {
    return value("SELECT coalesce(claimed_by, 'NULL') FROM repos WHERE id = " + std::to_string(id));
  }

  static std::string enqueued(std::int64_t id) {
    return "Enqueued deployment job for repo " + std::to_string(id);
  }

  std::string conninfo_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<db::PgConnection> raw_;
};

TEST_F(ClaimsReconcilerTest, PassClaimsForTheFreeWorkersAndAJobsEndGivesItsClaimBack) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(insert("need_to_deploy"));
  Lines lines;
  JobQueue jobs;
  Reconciler a(*db_, jobs, kHour);
  a.EnablePostgresClaims({.instance = "a", .lease = kHour, .workers = 3});
  ASSERT_OK(a.reconcile());
  // Five records wait, but three free workers limit the claim to three; the lowest ids come first.
  EXPECT_EQ(lines.Take(),
            (std::vector<std::string>{enqueued(ids[0]), enqueued(ids[1]), enqueued(ids[2])}));
  EXPECT_EQ(jobs.Size(), 3u);
  EXPECT_EQ(a.HeldClaims(), (std::vector<std::int64_t>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(holder(ids[0]), "a");
  // Three pending jobs for three workers: claimWaiting returns before it asks the database.
  ASSERT_OK(a.reconcile());  // every worker has a job
  EXPECT_TRUE(lines.Take().empty());

  // Another instance takes only what "a" does not hold.
  const std::unique_ptr<db::Database> second = db::OpenPostgres(conninfo_, 2);
  JobQueue other_jobs;
  Reconciler b(*second, other_jobs, kHour);
  b.EnablePostgresClaims({.instance = "b", .lease = kHour, .workers = 3});
  // This instance has three free workers too, yet just two records are left unclaimed.
  ASSERT_OK(b.reconcile());
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{enqueued(ids[3]), enqueued(ids[4])}));

  // A job ends: its claim goes, and a worker is free again.
  std::optional<std::int64_t> popped = jobs.Pop({});
  ASSERT_EQ(popped, ids[0]);
  // The status has to change before Done: a record still waiting would be up for claiming again as
  // soon as its claim is released.
  ASSERT_FALSE(value("UPDATE repos SET status = 'deployed' WHERE id = " + std::to_string(ids[0]) +
                     " RETURNING id")
                   .empty());
  const std::int64_t later = insert("need_to_deploy");
  // Gives the claim back before it returns, so the next lines can check without waiting.
  jobs.Done(ids[0]);
  EXPECT_EQ(holder(ids[0]), "NULL");
  EXPECT_EQ(a.HeldClaims(), (std::vector<std::int64_t>{ids[1], ids[2]}));
  // One worker is free, and the two older waiting records belong to "b", so the new record is the
  // one taken.
  ASSERT_OK(a.reconcile());
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{enqueued(later)}));

  // At shutdown the jobs still queued are given up.
  a.ReleaseClaims();
  EXPECT_TRUE(a.HeldClaims().empty());
  EXPECT_EQ(value("SELECT count(*) FROM repos WHERE claimed_by = 'a'"), "0");
  EXPECT_EQ(holder(ids[3]), "b");
}

// Three instances read the same failed record at the same moment; one reset and one claim may
// succeed.
TEST_F(ClaimsReconcilerTest, RetryAfterTheDelayIsMadeByOneOfThreeInstances) {
  const std::int64_t old = insert("err");
  // Kept as text so that the end of the test can show this record's updated_at untouched.
  const std::string recent_time = model::FormatStored(model::Time::Now());
  const std::int64_t recent = insert("err", recent_time);
  std::vector<std::unique_ptr<db::Database>> dbs;
  std::vector<std::unique_ptr<JobQueue>> queues;
  std::vector<std::unique_ptr<Reconciler>> instances;
  for (int i = 0; i < 3; ++i) {
    dbs.push_back(db::OpenPostgres(conninfo_, 2));
    queues.push_back(std::make_unique<JobQueue>());
    instances.push_back(std::make_unique<Reconciler>(*dbs.back(), *queues.back(), kHour));
    instances.back()->EnablePostgresClaims(
        {.instance = fmt::format("i{}", i), .lease = kHour, .workers = 2});
  }
  Lines lines;
  // Holds each thread until all three have arrived, so that the passes overlap.
  std::barrier start(3);
  std::vector<std::jthread> passes;
  for (int i = 0; i < 3; ++i) {
    passes.emplace_back([&, i] {
      start.arrive_and_wait();
      EXPECT_TRUE(instances[i]->reconcile());
    });
  }
  // Destroying the jthreads joins them; the log lines and queues are complete from here on.
  passes.clear();
  EXPECT_EQ(lines.Count("Reset repo " + std::to_string(old) + " for retry"), 1u);
  EXPECT_EQ(lines.Count(enqueued(old)), 1u);
  EXPECT_EQ(value("SELECT status FROM repos WHERE id = " + std::to_string(old)), "need_to_deploy");
  // Summed over all queues, because which instance wins the claim is left open, and it need not be
  // the one that made the reset.
  std::size_t queued = 0;
  for (const auto& q : queues) queued += q->Size();
  EXPECT_EQ(queued, 1u);
  EXPECT_EQ(
      value("SELECT status || ' ' || updated_at FROM repos WHERE id = " + std::to_string(recent)),
      "err " + recent_time);
}

// With a tick of an hour, a job that shows up within the wait was brought by a poke and not by the
// timer.
TEST_F(ClaimsReconcilerTest, AChangeOnTheBusAndAJobsEndRunAPassBeforeTheTick) {
  Lines lines;
  JobQueue jobs;
  Reconciler r(*db_, jobs, kHour);
  r.EnablePostgresClaims({.instance = "a", .lease = kHour, .workers = 1});
  std::unique_ptr<events::Bus> bus = events::NewBus();
  std::stop_source stop_changes;
  events::SubscriptionPtr changes = bus->Subscribe(stop_changes.get_token());
  std::jthread poker([&](std::stop_token stop) { r.PokeOnChanges(*changes, stop); });
  std::jthread run([&](std::stop_token stop) { r.Run(stop); });
  const std::int64_t first = insert("need_to_deploy");
  const std::int64_t second = insert("need_to_deploy");
  // The rows were inserted with plain SQL, which tells the bus nothing, so the event is published
  // by hand. It names the first record alone; the second is claimed later without an event of its
  // own.
  bus->Publish(std::make_shared<const events::Event>(events::NewRepoEvent(
      {.id = first, .status = "need_to_deploy"}, events::EventType(events::kRepoCreated))));
  ASSERT_TRUE(testsupport::WaitFor([&] { return jobs.Size() == 1; }));
  ASSERT_EQ(jobs.Pop({}), first);
  // Taken out of the waiting state before Done, or the pass that follows could claim this record
  // again instead of the second.
  ASSERT_FALSE(value("UPDATE repos SET status = 'deployed' WHERE id = " + std::to_string(first) +
                     " RETURNING id")
                   .empty());
  jobs.Done(first);  // the one worker is free: the next record's claim follows at once
  ASSERT_TRUE(testsupport::WaitFor([&] { return jobs.Size() == 1; }));
  EXPECT_EQ(jobs.Pop({}), second);
  EXPECT_EQ(holder(second), "a");
  run.request_stop();
  run.join();
  stop_changes.request_stop();  // closes the subscription: the poker returns
  poker.join();
}

TEST_F(ClaimsReconcilerTest, LifecyclePassClaimsFreeActionsAndCancelsItsOwnJobOfADelete) {
  const std::int64_t deleting = insert("need_to_deploy");
  Lines lines;
  JobQueue jobs;
  worker::CancelRegistry cancels;
  Reconciler r(*db_, jobs, kHour);
  r.EnableLifecycle(&cancels);
  r.EnablePostgresClaims({.instance = "a", .lease = kHour, .workers = 3});
  ASSERT_OK(r.reconcile());  // its deployment job is queued here
  ASSERT_EQ(r.HeldClaims(), std::vector<std::int64_t>{deleting});
  std::stop_source job;
  // Registers a running job without a worker: a cancel shows as a stop request on `job`, while the
  // queued entry stays where it is.
  cancels.Begin(deleting, job);
  // A client deletes it; another stops a record; a third record's stop is another
  // instance's job.
  ASSERT_FALSE(value("UPDATE repos SET status = 'deleted' WHERE id = " + std::to_string(deleting) +
                     " RETURNING id")
                   .empty());
  const std::int64_t stopped = insert("stopped");
  const std::int64_t theirs = insert("stopped");
  // Written straight to the row to stand for another instance's claim, with a lease that outlasts
  // the test.
  ASSERT_FALSE(value("UPDATE repos SET claimed_by = 'b', lease_until = now() + interval '1 hour' "
                     "WHERE id = " +
                     std::to_string(theirs) + " RETURNING id")
                   .empty());
  lines.Take();
  // The cancel is logged first, because held records are dealt with while the due ids are sorted
  // out, before the free ones are claimed.
  ASSERT_OK(r.reconcile());
  EXPECT_EQ(lines.Take(), (std::vector<std::string>{
                              "Cancelled the running job of repo " + std::to_string(deleting) +
                                  ": status is deleted",
                              "Enqueued lifecycle job for repo " + std::to_string(stopped),
                          }));
  EXPECT_TRUE(job.stop_requested());
  // The deleted record is still held: its claim goes when its job ends, not when the job is
  // cancelled.
  EXPECT_EQ(r.HeldClaims(), (std::vector<std::int64_t>{deleting, stopped}));
  EXPECT_EQ(holder(theirs), "b");
  // The first deployment job, which nobody popped, and the new lifecycle job; the delete itself is
  // not queued yet.
  EXPECT_EQ(jobs.Size(), 2u);
}

TEST_F(ClaimsReconcilerTest, KeeperRenewsHeldClaimsAndALostOneIsReported) {
  const std::int64_t kept = insert("need_to_deploy");
  Lines lines;
  JobQueue jobs;
  Reconciler a(*db_, jobs, kHour);
  const milliseconds lease(900);
  worker::CancelRegistry cancels;
  a.EnablePostgresClaims({.instance = "a", .lease = lease, .workers = 1, .cancels = &cancels});
  ASSERT_OK(a.reconcile());
  ASSERT_EQ(a.HeldClaims(), std::vector<std::int64_t>{kept});
  // Kept as text and compared inside the database, so the test need not parse timestamps.
  const std::string first_lease =
      value("SELECT lease_until FROM repos WHERE id = " + std::to_string(kept));
  {
    // The keeper is stopped and joined at the end of this block, and with it the renewals end.
    std::jthread keeper([&](std::stop_token stop) { LeaseKeeper(a, lease).Run(stop); });
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return value("SELECT lease_until > '" + first_lease +
                   "'::timestamptz FROM repos WHERE id = " + std::to_string(kept)) == "t";
    }));
  }
  EXPECT_EQ(LeaseKeeper::BeatOf(lease), milliseconds(300));
  // 2 ms / 3 is 0 in whole milliseconds, which is raised to 1 so that the keeper does not spin.
  EXPECT_EQ(LeaseKeeper::BeatOf(milliseconds(2)), milliseconds(1));

  // Without renewals the lease runs out and another instance takes the job over.
  const std::unique_ptr<db::Database> second = db::OpenPostgres(conninfo_, 2);
  JobQueue other_jobs;
  Reconciler b(*second, other_jobs, kHour);
  b.EnablePostgresClaims({.instance = "b", .lease = kHour, .workers = 1});
  // Passes of "b" find nothing to claim until the last lease of "a" is over, so they are repeated
  // until one succeeds.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    EXPECT_TRUE(b.reconcile());
    return other_jobs.Size() == 1;
  }));
  lines.Take();
  // The old holder's job still runs: losing the claim cancels it.
  std::stop_source job;
  cancels.Begin(kept, job);
  // The call succeeds but renews nothing. No keeper runs now, so the cancel comes from the
  // comparison of renewed and held ids, not from the expiry check.
  ASSERT_OK(a.RenewClaims());
  EXPECT_EQ(lines.Take(),
            (std::vector<std::string>{
                "Lost the claim of repo " + std::to_string(kept) + ": its lease ran out",
                "Cancelled the running job of repo " + std::to_string(kept) +
                    ": another instance holds it"}));
  EXPECT_TRUE(job.stop_requested());
  cancels.End(kept);
  // The old holder's job end leaves the new holder's claim alone.
  ASSERT_EQ(jobs.Pop({}), kept);
  // "a" still has the id in held_ and does ask for a release, but in its own name, which no longer
  // matches the row.
  jobs.Done(kept);
  EXPECT_EQ(holder(kept), "b");
}

TEST_F(ClaimsReconcilerTest, JobsWhoseLeaseRanOutUnrenewedAreCancelled) {
  const std::int64_t id = insert("need_to_deploy");
  // A database object of its own, so that closing it cuts off this instance and leaves the
  // fixture's connections open.
  const std::unique_ptr<db::Database> own = db::OpenPostgres(conninfo_, 2);
  JobQueue jobs;
  Reconciler a(*own, jobs, kHour);
  // Long enough for the first failed renewal to fall well within the lease.
  const milliseconds lease(3000);
  worker::CancelRegistry cancels;
  a.EnablePostgresClaims({.instance = "a", .lease = lease, .workers = 1, .cancels = &cancels});
  ASSERT_OK(a.reconcile());
  ASSERT_EQ(a.HeldClaims(), std::vector<std::int64_t>{id});
  std::stop_source job;
  cancels.Begin(id, job);
  Lines lines;
  own->Close();  // from here on the database is out of reach for this instance

  // A failed renewal within the lease keeps the job: its claim still holds.
  EXPECT_FALSE(a.RenewClaims());
  EXPECT_FALSE(job.stop_requested());
  // Once the lease has run out without a renewal, another instance may hold the record.
  std::this_thread::sleep_for(lease);
  // No keeper runs in this test: the failed renewal itself looks for expired leases and cancels
  // the job.
  EXPECT_FALSE(a.RenewClaims());
  EXPECT_TRUE(job.stop_requested());
  EXPECT_EQ(lines.Count("Cancelled the running job of repo " + std::to_string(id) +
                        ": its lease ran out unrenewed"),
            1u);
  cancels.End(id);
}

// The lease's end does not wait for the database: a renewal held up (here by a row lock, on a
// real network by a split) does not keep the job running past it.
TEST_F(ClaimsReconcilerTest, KeeperCancelsAtTheLeaseEndWhileARenewalIsHeldUp) {
  const std::int64_t id = insert("need_to_deploy");
  JobQueue jobs;
  Reconciler a(*db_, jobs, kHour);
  const milliseconds lease(1500);
  worker::CancelRegistry cancels;
  a.EnablePostgresClaims({.instance = "a", .lease = lease, .workers = 1, .cancels = &cancels});
  // Earlier than the moment the reconciler counts the lease from, so a cancel less than one lease
  // after this point would be too early.
  const auto before_claim = std::chrono::steady_clock::now();
  ASSERT_OK(a.reconcile());
  ASSERT_EQ(a.HeldClaims(), std::vector<std::int64_t>{id});
  std::stop_source job;
  cancels.Begin(id, job);
  Lines lines;
  ASSERT_EQ(value("BEGIN"), "");
  // Locks the row within the open transaction. The keeper's renewal has to update that row, so it
  // waits, holding pass_mu_ meanwhile.
  ASSERT_EQ(value("SELECT id FROM repos WHERE id = " + std::to_string(id) + " FOR UPDATE"),
            std::to_string(id));
  {
    std::jthread keeper([&](std::stop_token stop) { LeaseKeeper(a, lease).Run(stop); });
    // The lock goes before the keeper is joined, also when an assertion ends the block.
    const auto rollback = [this] { (void)value("ROLLBACK"); };
    // Declared after the keeper and so destroyed before it: joining first would wait for a renewal
    // that waits for this lock. On the normal path it rolls back a second time, which PostgreSQL
    // answers with a mere warning.
    struct Unlock {
      const decltype(rollback)& run;
      ~Unlock() { run(); }
    } unlock{rollback};
    // The renewal is stuck, so the stop request has to come from the keeper's second thread.
    ASSERT_TRUE(testsupport::WaitFor([&] { return job.stop_requested(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - before_claim, lease);
    // Nothing could renew it: the row is still locked.
    EXPECT_EQ(value("SELECT claimed_by FROM repos WHERE id = " + std::to_string(id)), "a");
    ASSERT_EQ(value("ROLLBACK"), "");
    // The held-up renewal goes through now; the cancelled job is not cancelled again.
    const std::string locked_lease =
        value("SELECT lease_until FROM repos WHERE id = " + std::to_string(id));
    // A later lease_until shows that the renewal got through, although the job's local lease entry
    // is already gone.
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return value("SELECT lease_until > '" + locked_lease +
                   "'::timestamptz FROM repos WHERE id = " + std::to_string(id)) == "t";
    }));
  }
  EXPECT_EQ(lines.Count("Cancelled the running job of repo " + std::to_string(id) +
                        ": its lease ran out unrenewed"),
            1u);
  cancels.End(id);
}

}  // namespace
}  // namespace korvane::reconciler
