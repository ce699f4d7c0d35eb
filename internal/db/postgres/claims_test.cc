/*
 * Exercises the claim store against a real PostgreSQL server, since locking, leases and now() are
 * what is under test. The fixture gives each test a freshly migrated database and a raw
 * connection, so rows are planted and checked without going through the store. The tests cover
 * which records a claim takes, how a dead holder's job is recovered, claims and retries racing
 * across several databases, and who may renew or release. The last one checks the error text and
 * that a SQLite file offers no claim store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/db/postgres/pg.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using std::chrono::milliseconds;
// Long enough that a lease given in a test does not run out during it.
constexpr milliseconds kHour = std::chrono::hours(1);

// A migrated database of its own on the shared server, and a connection apart from the code
// under test for planting and reading rows.
class ClaimStoreTest : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before a test plants rows through raw_. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    conninfo_ = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo_.empty());
    db_ = OpenPostgres(conninfo_, 4);
    ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
    model::Result<std::unique_ptr<PgConnection>> conn = PgConnection::Connect(conninfo_);
    ASSERT_OK(conn);
    raw_ = std::move(*conn);
  }

  // A second database object with a pool of its own on the same data, playing the part of another
  // service instance.
  std::unique_ptr<Database> another() { return OpenPostgres(conninfo_, 4); }

  // ASSERT_TRUE leaves only this helper; the calling test goes on with the failure recorded.
  void exec(const std::string& sql) {
    model::Result<PgResult> res = raw_->Exec(sql);
    ASSERT_TRUE(res) << sql << ": " << res.error().message;
  }

  // The first column of the first row, "NULL" for NULL, "" without rows.
  std::string value(const std::string& sql) {
    model::Result<PgResult> res = raw_->Exec(sql);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(res) << sql << ": " << res.error().message;
    if (!res || res->Rows() == 0) return "";
    return res->IsNull(0, 0) ? "NULL" : std::string(res->Text(0, 0));
  }

  // A record; `lease` is SQL for lease_until.
  std::int64_t insert(const std::string& status, const std::string& claimed_by = "NULL",
                      const std::string& lease = "NULL",
                      const std::string& updated_at = "2024-01-01 00:00:00+00:00") {
    // claimed_by and lease go in as raw SQL, so a holder is passed with its quotes, as in
    // "'other'", and NULL without them. last_error is planted as 'boom' so that a reset which
    // clears it can be seen. If the insert fails, value gives "" and stoll throws, which ends the
    // test.
    return std::stoll(value(
        "INSERT INTO repos (repo_url, status, user_id, type, last_error, created_at, updated_at, "
        "claimed_by, lease_until) VALUES ('https://example.com/a.git', '" +
        status + "', 'u1', 'nodejs', 'boom', '2024-01-01 00:00:00+00:00', '" + updated_at + "', " +
        claimed_by + ", " + lease + ") RETURNING id"));
  }

  void insertDeployment(std::int64_t repo, int number, const std::string& state,
                        const std::string& log = "NULL") {
    // log is an SQL expression as well; the default NULL passes through convert_to as NULL, which
    // plants a deployment without any log.
    exec(fmt::format(
        "INSERT INTO deployments (repo_id, number, kind, state, started_at, log) VALUES ({}, {}, "
        "'build', '{}', '2024-01-01 00:00:00+00:00', convert_to({}, 'UTF8'))",
        repo, number, state, log));
  }

  std::string conninfo_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<PgConnection> raw_;
  // Swallows log lines for as long as the fixture lives, so recoveries do not clutter the test
  // output.
  logging::Capture quiet_{[](std::string_view) {}};
};

std::vector<std::int64_t> idsOf(const std::vector<ClaimedRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const ClaimedRecord& r : records) ids.push_back(r.id);
  return ids;
}

// Runs one claim over a table of status, holder and lease combinations, then checks the rows in
// the database and the returned records separately.
TEST_F(ClaimStoreTest, ClaimTakesWaitingRecordsThatNoLiveLeaseHolds) {
  const std::string live = "now() + interval '1 hour'";
  const std::string expired = "now() - interval '1 second'";
  // holder and lease are SQL text as insert takes them; the last three fields are what the claim
  // should do to the row.
  struct Case {
    std::string status, holder, lease;
    bool claimed;
    bool recovered;
    std::string status_after;
  };
  const std::vector<Case> cases = {
      {"need_to_deploy", "NULL", "NULL", true, false, "need_to_deploy"},
      {"need_to_deploy", "'other'", live, false, false, "need_to_deploy"},
      {"need_to_deploy", "'other'", expired, true, false, "need_to_deploy"},
      {"deploying", "'other'", live, false, false, "deploying"},
      {"deploying", "'other'", expired, true, true, "need_to_deploy"},  // a dead instance's job
      {"deploying", "NULL", "NULL", true, true, "need_to_deploy"},      // released mid-job
      {"deploying", "'me'", live, false, false, "deploying"},  // this instance's, still running
      {"deployed", "NULL", "NULL", false, false, "deployed"},
      {"err", "NULL", "NULL", false, false, "err"},
      {"stopped", "'other'", expired, false, false, "stopped"},
  };
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> want;
  for (const Case& c : cases) {
    ids.push_back(insert(c.status, c.holder, c.lease));
    // Ids grow with each insert, so want ends up in the ascending order in which a claim returns
    // its records.
    if (c.claimed) want.push_back(ids.back());
  }
  const std::int64_t excluded = insert("need_to_deploy");  // the caller runs its job already

  const std::int64_t none[] = {0};
  // A limit of 0 takes nothing even though waiting records exist.
  model::Result<std::vector<ClaimedRecord>> empty = db_->Claims()->Claim("me", 0, kHour, none);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  const std::int64_t exclude[] = {excluded};
  model::Result<std::vector<ClaimedRecord>> got = db_->Claims()->Claim("me", 100, kHour, exclude);
  ASSERT_OK(got);
  EXPECT_EQ(idsOf(*got), want);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.status + " held by " + c.holder + " until " + c.lease);
    const std::string where = " FROM repos WHERE id = " + std::to_string(ids[i]);
    EXPECT_EQ(value("SELECT status" + where), c.status_after);
    if (c.claimed) {
      EXPECT_EQ(value("SELECT claimed_by" + where), "me");
      // 59 minutes instead of the full hour leaves room for the time that passes between the claim
      // and this check.
      EXPECT_EQ(value("SELECT lease_until > now() + interval '59 minutes'" + where), "t");
    } else {
      // A row that was not claimed must keep its planted holder. The substr strips the SQL quotes:
      // "'other'" has 7 characters, and the 5 from index 1 are other.
      EXPECT_EQ(value("SELECT coalesce(claimed_by, 'NULL')" + where),
                c.holder == "NULL" ? "NULL" : c.holder.substr(1, c.holder.size() - 2));
    }
  }
  for (const ClaimedRecord& r : *got) {
    const std::size_t i = std::find(ids.begin(), ids.end(), r.id) - ids.begin();
    // If the claim returned an id that was not planted, find gives end and i equals cases.size(),
    // so this stops the test before the index is used.
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(r.recovered, cases[i].recovered) << cases[i].status << " " << cases[i].holder;
    EXPECT_EQ(r.status, cases[i].status_after);
  }
  // The excluded record was free and waiting, so only the exclusion list can have kept it
  // unclaimed.
  EXPECT_EQ(value("SELECT coalesce(claimed_by, 'NULL') FROM repos WHERE id = " +
                  std::to_string(excluded)),
            "NULL");

  // A limit takes the lowest ids first; what is claimed now is held.
  model::Result<std::vector<ClaimedRecord>> again = db_->Claims()->Claim("third", 100, kHour);
  ASSERT_OK(again);
  // The one record left to take: the rest are held under a live lease or have a status that does
  // not wait for a deployment.
  EXPECT_EQ(idsOf(*again), std::vector<std::int64_t>{excluded});
}

// Covers both ways a record counts as recovered: dead was 'deploying', while kept_log was back in
// 'need_to_deploy' but still had a running deployment row.
TEST_F(ClaimStoreTest, TakingOverAnExpiredLeaseInterruptsTheDeadJobsRunningRows) {
  const std::int64_t dead = insert("deploying", "'gone'", "now() - interval '1 second'");
  // A finished deployment of the same repo, there to show that only running rows are touched.
  insertDeployment(dead, 1, "succeeded", "'old lines\n'");
  insertDeployment(dead, 2, "running");
  const std::int64_t kept_log = insert("need_to_deploy", "'gone'", "now() - interval '1 second'");
  insertDeployment(kept_log, 1, "running", "'partial\n'");
  // A live instance's job: its row stays running.
  const std::int64_t alive = insert("deploying", "'busy'", "now() + interval '1 hour'");
  insertDeployment(alive, 1, "running");

  std::vector<std::string> lines;
  model::Result<std::vector<ClaimedRecord>> got;
  {
    // Collects the log lines of this one call only; the scope ends before the lines are examined.
    logging::Capture capture([&](std::string_view l) { lines.emplace_back(l); });
    got = db_->Claims()->Claim("me", 10, kHour);
  }
  ASSERT_OK(got);
  // Fatal, because the checks below index the first two records.
  ASSERT_EQ(idsOf(*got), (std::vector<std::int64_t>{dead, kept_log}));
  EXPECT_TRUE((*got)[0].recovered);
  EXPECT_TRUE((*got)[1].recovered);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].ends_with("Recovered interrupted deployment of repo " + std::to_string(dead) + "\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Recovered interrupted deployment of repo " +
                                 std::to_string(kept_log) + "\n"))
      << lines[1];

  const auto row = [&](std::int64_t repo, int number, const std::string& column) {
    return value(
        fmt::format("SELECT coalesce({}, 'NULL') FROM deployments WHERE repo_id = {} "
                    "AND number = {}",
                    column, repo, number));
  };
  // As the service reads them back.
  const DeploymentStore& deployments = db_->Deployments();
  model::Result<std::optional<Deployment>> read = deployments.Get(dead, 2);
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->state, "interrupted");
  // Deployment 2 was planted without a log and gets the whole replacement text; kept_log below
  // keeps its partial line and has the note added after it.
  EXPECT_EQ((*read)->log, std::string(kInterruptedLog));
  EXPECT_TRUE((*read)->finished_at.has_value());
  read = deployments.Get(kept_log, 1);
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->log, "partial\n" + std::string(kInterruptedNote));

  EXPECT_EQ(row(dead, 1, "state"), "succeeded");
  // Planted without a finish time, so a NULL here shows that the claim left the succeeded row
  // alone.
  EXPECT_EQ(row(dead, 1, "finished_at"), "NULL");
  EXPECT_EQ(row(dead, 2, "state"), "interrupted");
  EXPECT_EQ(row(dead, 2, "convert_from(log, 'UTF8')"), std::string(kInterruptedLog));
  EXPECT_NE(row(dead, 2, "finished_at"), "NULL");
  // The finish time was written as text by the claim, so it must also parse as a stored time.
  EXPECT_GT(model::ParseStoredTime(row(dead, 2, "finished_at")).UnixNanos(), 0);
  EXPECT_EQ(row(kept_log, 1, "state"), "interrupted");
  EXPECT_EQ(row(kept_log, 1, "convert_from(log, 'UTF8')"),
            "partial\n" + std::string(kInterruptedNote));
  EXPECT_EQ(row(alive, 1, "state"), "running");
  EXPECT_EQ(value("SELECT status FROM repos WHERE id = " + std::to_string(alive)), "deploying");

  // Now held by "me": nobody else takes them, and nothing is recovered twice.
  model::Result<std::vector<ClaimedRecord>> other = db_->Claims()->Claim("other", 10, kHour);
  ASSERT_OK(other);
  EXPECT_TRUE(other->empty());
}

// Eight threads over two databases take 300 records three at a time, which needs at least 100
// successful claims, so the threads have many chances to collide.
TEST_F(ClaimStoreTest, ConcurrentClaimsFromTwoDatabasesNeverShareARecord) {
  constexpr int kRecords = 300;
  exec(fmt::format(
      "INSERT INTO repos (repo_url, status, user_id, type, created_at, updated_at) SELECT "
      "'https://example.com/a.git', 'need_to_deploy', 'u', 'nodejs', 't', 't' FROM "
      "generate_series(1, {})",
      kRecords));
  std::unique_ptr<Database> second = another();
  std::mutex mu;
  std::map<std::int64_t, std::vector<std::string>> holders;  // guarded by mu
  std::vector<std::string> errors;                           // guarded by mu
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    Database& db = t % 2 == 0 ? *db_ : *second;
    // t is copied because the loop goes on changing it; db is bound to the database itself, which
    // outlives the threads.
    threads.emplace_back([&, t, &db = db] {
      const std::string me = fmt::format("instance-{}", t);
      const ClaimStore& store = *db.Claims();
      for (;;) {
        model::Result<std::vector<ClaimedRecord>> got = store.Claim(me, 3, kHour);
        // Locked only after Claim has returned. Taking the mutex earlier would run the claims one
        // after another, and the test would prove nothing about concurrency.
        std::lock_guard lock(mu);
        if (!got) {
          errors.push_back(got.error().message);
          return;
        }
        // An empty batch can also mean that the last rows are locked by other threads at that
        // moment. Stopping is still right, as those threads are claiming them, and the total below
        // stays 300.
        if (got->empty()) return;
        for (const ClaimedRecord& r : *got) holders[r.id].push_back(me);
      }
    });
  }
  // Destroying the jthreads joins them, after which the shared containers can be read without the
  // mutex.
  threads.clear();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(holders.size(), static_cast<std::size_t>(kRecords));
  std::set<std::string> instances;
  for (const auto& [id, who] : holders) {
    // A record handed out twice would have two names here, even if the table shows only the last
    // holder.
    ASSERT_EQ(who.size(), 1u) << "repo " << id << " claimed by "
                              << fmt::format("{}", fmt::join(who, ", "));
    EXPECT_EQ(value("SELECT claimed_by FROM repos WHERE id = " + std::to_string(id)), who[0]);
    instances.insert(who[0]);
  }
  EXPECT_GT(instances.size(), 1u);  // the claims really ran side by side
}

// Follows two records through expiry, renewal and release, with a third held by another instance
// as the control.
TEST_F(ClaimStoreTest, RenewReleaseAndClaimIdsTouchOnlyWhatTheCallerMayHold) {
  const std::int64_t a = insert("need_to_deploy");
  const std::int64_t b = insert("need_to_deploy");
  const std::int64_t theirs = insert("deploying", "'other'", "now() + interval '1 hour'");
  const ClaimStore& store = *db_->Claims();
  ASSERT_OK(store.Claim("me", 2, milliseconds(1)));  // runs out at once
  // Waits until the server's own clock says both leases are over, since that is the clock the
  // statements compare with.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return value(fmt::format("SELECT count(*) FROM repos WHERE lease_until < now() AND id IN "
                             "({}, {})",
                             a, b)) == "2";
  }));
  // A lease that ran out and nobody took is still the holder's to renew.
  const std::int64_t all[] = {a, b, theirs};
  model::Result<std::vector<std::int64_t>> renewed = store.Renew("me", all, kHour);
  ASSERT_OK(renewed);
  // The renewal returns ids in no fixed order, so they are sorted before comparing.
  std::sort(renewed->begin(), renewed->end());
  EXPECT_EQ(*renewed, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(value("SELECT count(*) FROM repos WHERE lease_until > now() + interval '59 minutes' "
                  "AND claimed_by = 'me'"),
            "2");
  EXPECT_EQ(value("SELECT claimed_by FROM repos WHERE id = " + std::to_string(theirs)), "other");

  // Only the holder releases.
  ASSERT_OK(store.Release(a, "other"));
  EXPECT_EQ(value("SELECT claimed_by FROM repos WHERE id = " + std::to_string(a)), "me");
  ASSERT_OK(store.Release(a, "me"));
  // Each column has its own coalesce because joining text with a NULL gives NULL; both being
  // cleared reads as NULLNULL.
  EXPECT_EQ(value("SELECT coalesce(claimed_by, 'NULL') || coalesce(lease_until::text, 'NULL') "
                  "FROM repos WHERE id = " +
                  std::to_string(a)),
            "NULLNULL");
  const std::int64_t just_a[] = {a};
  renewed = store.Renew("me", just_a, kHour);  // a released claim stays released
  ASSERT_OK(renewed);
  EXPECT_TRUE(renewed->empty());

  // The lifecycle's ids: taken when free, whatever the status; others left alone.
  const std::int64_t stopped = insert("stopped");
  const std::int64_t waiting = insert("need_to_deploy");
  const std::int64_t listed[] = {stopped, b, theirs, a};
  model::Result<std::vector<ClaimedRecord>> ids = store.ClaimIds("third", listed, kHour);
  ASSERT_OK(ids);
  // b is held by "me" for an hour and theirs by "other", so two ids are left. They come back
  // ordered by id, with a first although it was listed last.
  EXPECT_EQ(idsOf(*ids), (std::vector<std::int64_t>{a, stopped}));
  // A claim rewrites only 'deploying'; other statuses are returned as they were.
  EXPECT_EQ((*ids)[1].status, "stopped");
  EXPECT_EQ(
      value("SELECT coalesce(claimed_by, 'NULL') FROM repos WHERE id = " + std::to_string(waiting)),
      "NULL");
}

// Three callers hold the same reading of one failed record and race to reset it; exactly one may
// be told that it did.
TEST_F(ClaimStoreTest, ResetForRetryWinsOnceAmongRacingCallers) {
  // Nanoseconds and an offset other than zero: passing this through a PostgreSQL timestamp would
  // round it to microseconds, and the equality test would then fail.
  const std::string read = "2024-01-01 00:00:00.123456789+02:00";
  const std::int64_t failed = insert("err", "NULL", "NULL", read);
  // Shares the updated_at of the failed record, so that further down only its status can make the
  // reset refuse it.
  const std::int64_t deployed = insert("deployed", "NULL", "NULL", read);
  model::Result<std::vector<FailedRecord>> listed = db_->Claims()->Failed();
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, failed);
  EXPECT_EQ((*listed)[0].updated_at, read);

  std::vector<std::unique_ptr<Database>> dbs;
  for (int i = 0; i < 3; ++i) dbs.push_back(another());
  // Each racer writes a time of its own, so the stored one names the winner.
  const auto stampOf = [](int racer) {
    return model::Time{.unix_seconds = 1'800'000'000, .nanos = racer + 1};
  };
  std::barrier start(3);
  std::mutex mu;
  std::vector<int> winners;         // guarded by mu
  std::vector<std::string> errors;  // guarded by mu
  std::vector<std::jthread> racers;
  for (int i = 0; i < 3; ++i) {
    racers.emplace_back([&, i] {
      const ClaimStore& store = *dbs[i]->Claims();
      // Holds each racer until all three are ready, so that the updates start as close together as
      // possible.
      start.arrive_and_wait();
      model::Result<bool> r = store.ResetForRetry(failed, read, stampOf(i));
      std::lock_guard lock(mu);
      if (!r) {
        errors.push_back(r.error().message);
      } else if (*r) {
        winners.push_back(i);
      }
    });
  }
  racers.clear();
  EXPECT_TRUE(errors.empty()) << errors.front();
  // Fatal, since winners[0] is used below to work out which stamp should be stored.
  ASSERT_EQ(winners.size(), 1u);
  const std::string where = " FROM repos WHERE id = " + std::to_string(failed);
  EXPECT_EQ(value("SELECT status" + where), "need_to_deploy");
  EXPECT_EQ(value("SELECT coalesce(last_error, 'NULL')" + where), "NULL");
  EXPECT_EQ(value("SELECT updated_at" + where), model::FormatStored(stampOf(winners[0])));

  // A stale read, or a record not in "err", changes nothing.
  const model::Time now = model::Time::Now();
  // Status is 'err' again, but updated_at still holds the winner's stamp, so the first reset below
  // can fail only on the outdated reading.
  exec("UPDATE repos SET status = 'err' WHERE id = " + std::to_string(failed));
  // Comparing the Result with false also demands success: one holding an error would not be equal.
  EXPECT_EQ(db_->Claims()->ResetForRetry(failed, read, now), false);
  EXPECT_EQ(db_->Claims()->ResetForRetry(deployed, read, now), false);
  EXPECT_EQ(value("SELECT status" + where), "err");
}

TEST_F(ClaimStoreTest, ErrorsNameTheOperation) {
  testsupport::MigratedDatabase file;
  const std::unique_ptr<Database> sqlite = Open(file.str());
  // A file only this process uses offers no claims at all.
  EXPECT_EQ(sqlite->Claims(), nullptr);
  EXPECT_TRUE(sqlite->SharedConninfo().empty());
  EXPECT_NE(db_->Claims(), nullptr);

  // PostgreSQL's own message is the cause.
  exec("ALTER TABLE repos RENAME TO gone");
  // The prefix comes from the store's fail helper, the part after the colon from the server.
  EXPECT_EQ(db_->Claims()->Claim("me", 1, kHour).error().message,
            "failed to claim repos: relation \"repos\" does not exist");
}

}  // namespace
}  // namespace korvane::db
