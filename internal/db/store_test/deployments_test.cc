// The shared store cases of deployments and the lifecycle, on each backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/db/hook_secrets.h"
#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {
namespace {

using namespace std::chrono_literals;
using model::Repo;
using model::Time;

// Exercises how deployment rows are opened, closed, reopened, pruned and recovered, and how the
// lifecycle store decides which repositories need work. Each case takes a backend handle and
// drives the stores through it, reading results back to compare them with what was written.
// Opened, Numbers and Pending wrap the calls used most; they return values, so they report with
// EXPECT, since GoogleTest's fatal assertions need a void function. A deployment has to be opened
// before it is closed, because Open fills in the id by which Close finds the row.
Deployment Opened(Database& db, std::int64_t repo_id,
                  std::optional<std::string> image = std::nullopt) {
  Deployment d{.repo_id = repo_id, .image_tag = std::move(image)};
  model::Status s = db.Deployments().Open(d);
  EXPECT_TRUE(s) << s.error().message;
  return d;
}

// Keeps the order List returns, newest first, so callers check order and content together. A
// failed listing is reported and gives an empty vector.
std::vector<std::int64_t> Numbers(Database& db, std::int64_t repo_id) {
  model::Result<std::vector<Deployment>> rows = db.Deployments().List(repo_id);
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<std::int64_t> numbers;
  if (rows) {
    for (const Deployment& d : *rows) numbers.push_back(d.number);
  }
  return numbers;
}

// The default time is taken afresh at each call. Tests of retry waits pass their own time instead,
// so they can step past a deadline without sleeping.
std::vector<std::int64_t> Pending(Database& db, Time now = Time::Now()) {
  model::Result<std::vector<std::int64_t>> ids = db.Lifecycle().Pending(now);
  EXPECT_TRUE(ids) << ids.error().message;
  return ids.value_or(std::vector<std::int64_t>{});
}

}  // namespace

TEST_P(StoreTest, DeploymentOpenCloseAndRead) {
  const Handle b = backend();
  // POSIX zone strings count westward, so -5:30 means five and a half hours ahead of UTC. The
  // start time below is therefore written with a non-zero offset, which the read has to bring
  // back.
  testsupport::ScopedTZ tz("<+0530>-5:30");
  DeploymentStore& store = b.db.Deployments();
  Deployment first = Opened(b.db, 7, "registry/app:old");
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.kind, "build");
  EXPECT_EQ(first.state, "running");
  EXPECT_FALSE(first.started_at.IsZero());
  Deployment other = Opened(b.db, 8);  // numbers are per repository
  EXPECT_EQ(other.number, 1);

  model::Result<std::optional<Deployment>> running = store.Latest(7);
  ASSERT_OK(running);
  ASSERT_TRUE(running->has_value());
  EXPECT_EQ((*running)->state, "running");
  EXPECT_FALSE((*running)->finished_at);
  EXPECT_FALSE((*running)->log);
  EXPECT_EQ((*running)->image_tag, "registry/app:old");
  EXPECT_EQ((*running)->started_at, first.started_at);  // stored with its offset and fraction

  // Log bytes are kept as they are: invalid UTF-8, NUL and backslashes included.
  const std::string log = std::string("line one\nbad \xff\xfe byte\n\\x41 nul") + '\0' + "end\n";
  first.state = "failed";
  first.error = "docker build failed: exit status 1";
  first.image_tag = "registry/app:new";
  first.log = log;
  // Close writes the struct's state, error, image and log to the row and sets finished_at in the
  // struct, which is later compared with the stored value.
  ASSERT_OK(store.Close(first));
  ASSERT_TRUE(first.finished_at);

  Deployment second = Opened(b.db, 7);
  EXPECT_EQ(second.number, 2);
  second.state = "succeeded";
  second.log = "";  // an empty log stays an empty log
  ASSERT_OK(store.Close(second));
  EXPECT_EQ(Numbers(b.db, 7), (std::vector<std::int64_t>{2, 1}));

  model::Result<std::optional<Deployment>> got = store.Get(7, 1);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const Deployment& d = **got;
  EXPECT_EQ(d.id, first.id);
  EXPECT_EQ(d.state, "failed");
  EXPECT_EQ(d.error, "docker build failed: exit status 1");
  EXPECT_EQ(d.image_tag, "registry/app:new");
  // Both sides are std::string values with a length, so the bytes after the NUL are compared too.
  EXPECT_EQ(d.log, log);
  EXPECT_EQ(d.finished_at, first.finished_at);
  EXPECT_EQ(d.started_at, first.started_at);
  EXPECT_FALSE(d.note);
  model::Result<std::optional<Deployment>> latest = store.Latest(7);
  ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  // The log is optional: a missing one would not equal "", so this tells an empty log from none.
  EXPECT_EQ((*latest)->log, "");

  model::Result<std::vector<Deployment>> listed = store.List(7);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE((*listed)[1].log);  // the listing carries no logs
  EXPECT_EQ((*listed)[1].error, d.error);

  // Unknown numbers and repositories are empty results, not errors.
  for (auto [repo, number] :
       {std::pair{7, 3}, std::pair{7, 0}, std::pair{7, -1}, std::pair{9, 1}}) {
    // Repository 7 has just #1 and #2 at this point, and repository 9 has no deployments.
    model::Result<std::optional<Deployment>> none = store.Get(repo, number);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << repo << " " << number;
  }
  model::Result<std::optional<Deployment>> none = store.Latest(9);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(Numbers(b.db, 9).empty());

  Deployment gone{.id = 999, .state = "succeeded"};
  model::Status s = store.Close(gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to close deployment: no rows affected, deployment not found");
}

TEST_P(StoreTest, DeploymentRetentionKeepsTheNewest) {
  const Handle b = backend();
  struct Case {
    std::int64_t keep;
    std::vector<std::int64_t> want;
  };
  // Five rows are opened with a prune after each. Keeping 3 leaves 5, 4 and 3; keeping 10 exceeds
  // the rows there are; keeping 0 turns pruning off instead of removing everything.
  const Case cases[] = {{3, {5, 4, 3}}, {1, {5}}, {0, {5, 4, 3, 2, 1}}, {10, {5, 4, 3, 2, 1}}};
  DeploymentStore& store = b.db.Deployments();
  std::int64_t repo = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    // The cases use repositories 101 to 104 in turn, so 102 is the one pruned to a single row and
    // 103 the one with pruning off.
    ++repo;
    for (int i = 0; i < 5; ++i) {
      Opened(b.db, repo);
      ASSERT_OK(store.Prune(repo, c.keep));
    }
    EXPECT_EQ(Numbers(b.db, repo), c.want);
  }
  // Just #5 is left here, so the next number is 6; counting the remaining rows would give 2 and
  // reuse an old number.
  EXPECT_EQ(Opened(b.db, 102).number, 6);  // numbering goes on past removed rows
  // Another repository's rows are untouched by a prune.
  EXPECT_EQ(Numbers(b.db, 103), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

TEST_P(StoreTest, DeploymentRetentionKeepsRollbackTargets) {
  const Handle b = backend();
  DeploymentStore& store = b.db.Deployments();
  DeployRequestStore& requests = b.db.DeployRequests();
  const std::int64_t repo = Created(b.db, "u", "restarting").id;
  // Builds #1 (succeeded) and #2 (succeeded), #3 failed, then failures of another kind.
  auto close = [&](Deployment d, std::string_view kind, std::string_view state) {
    // `d` is a copy, so the caller's struct stays as opened. The kind is also written with SQL, so
    // the row has it whatever Close stores.
    d.kind = std::string(kind);
    d.state = std::string(state);
    ASSERT_OK(store.Close(d));
    b.exec("UPDATE deployments SET kind = '" + std::string(kind) +
           "' WHERE id = " + std::to_string(d.id));
  };
  close(Opened(b.db, repo, "r/a:1111111"), "build", "succeeded");
  close(Opened(b.db, repo, "r/a:2222222"), "build", "succeeded");
  close(Opened(b.db, repo, "r/a:3333333"), "build", "failed");
  ASSERT_OK(requests.Put(
      repo, {.kind = std::string(kRequestRollback), .number = 1, .image = "r/a:1111111"}));
  // These restarts become #4 to #9. After #5 the newest two are 5 and 4, so #3 goes: it is a
  // build, but a failed one, and no request names it.
  for (int i = 0; i < 6; ++i) {
    close(Opened(b.db, repo), "restart", "failed");
    ASSERT_OK(store.Prune(repo, 2, true));
  }
  // The newest two, the newest succeeded build (#2) and the row the request names (#1).
  EXPECT_EQ(Numbers(b.db, repo), (std::vector<std::int64_t>{9, 8, 2, 1}));
  // Without the request only the build stays; without keep_targets, only the newest.
  ASSERT_TRUE(requests.Take(repo).value().has_value());
  // Taking the request removed it, so #1 has lost its protection and this prune deletes it. #2
  // stays as the newest succeeded build.
  ASSERT_OK(store.Prune(repo, 2, true));
  EXPECT_EQ(Numbers(b.db, repo), (std::vector<std::int64_t>{9, 8, 2}));
  ASSERT_OK(store.Prune(repo, 2));
  EXPECT_EQ(Numbers(b.db, repo), (std::vector<std::int64_t>{9, 8}));
}

TEST_P(StoreTest, DeploymentReopenedRowRunsAgainAndClosesOnce) {
  const Handle b = backend();
  DeploymentStore& store = b.db.Deployments();
  Deployment d = Opened(b.db, 7);
  d.state = "failed";
  d.error = "exit status 1";
  d.log = "first\n";
  ASSERT_OK(store.Close(d));
  // Reopening sets the same row back to running and clears its finish time, but leaves the error
  // and log of the earlier attempt readable.
  ASSERT_OK(store.Reopen(d));
  std::optional<Deployment> running = store.Latest(7).value();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->number, d.number);
  EXPECT_EQ(running->state, "running");
  EXPECT_FALSE(running->finished_at.has_value());
  EXPECT_EQ(running->error, "exit status 1");  // the last error shows until the attempt ends
  EXPECT_EQ(running->log, "first\n");
  d.state = "succeeded";
  d.error.reset();
  // A close replaces the stored log, so the struct has to hold the lines of both attempts.
  d.log = "first\nsecond\n";
  ASSERT_OK(store.Close(d));
  EXPECT_EQ(Numbers(b.db, 7), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(store.Latest(7).value()->log, "first\nsecond\n");
  Deployment gone{.id = 999};
  model::Status s = store.Reopen(gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to reopen deployment: no rows affected, deployment not found");
}

// Recovery turns rows still marked running into interrupted ones. Repository 1 has a running row
// without a log, 2 a closed row and 3 a running row with a saved log, and each must come out
// differently.
TEST_P(StoreTest, DeploymentRecoveryMarksRunningRowsInterrupted) {
  const Handle b = backend();
  DeploymentStore& store = b.db.Deployments();
  Opened(b.db, 1);
  Deployment done = Opened(b.db, 2);
  done.state = "succeeded";
  done.log = "kept\n";
  ASSERT_OK(store.Close(done));
  // A running row whose lines so far were saved keeps them, any byte, and gets the note.
  const Deployment running = Opened(b.db, 3);
  // The NUL is appended as a char because a string literal converted to std::string ends at its
  // first NUL.
  const std::string partial =
      std::string("t stdout cr\r nul ") + '\0' + " bad \xff sep \xE2\x80\xA8 end\n";
  model::Result<bool> saved = store.SaveLog(running.id, kDeploymentRunning, "first\n");
  ASSERT_OK(saved);
  EXPECT_TRUE(*saved);
  saved = store.SaveLog(running.id, kDeploymentRunning, partial);  // replaces, not appends
  ASSERT_OK(saved);
  EXPECT_TRUE(*saved);
  // Only a row in the state named is written: a closed one keeps its log.
  saved = store.SaveLog(done.id, kDeploymentRunning, "late\n");
  ASSERT_OK(saved);
  EXPECT_FALSE(*saved);

  model::Result<std::int64_t> changed = store.RecoverInterrupted();
  ASSERT_OK(changed);
  // The running rows of repositories 1 and 3 are counted; the closed row of 2 is not.
  EXPECT_EQ(*changed, 2);
  model::Result<std::optional<Deployment>> a = store.Latest(1);
  ASSERT_OK(a);
  EXPECT_EQ((*a)->state, "interrupted");
  EXPECT_TRUE((*a)->finished_at);
  EXPECT_EQ((*a)->log, std::string(kInterruptedLog));
  model::Result<std::optional<Deployment>> b2 = store.Latest(2);
  ASSERT_OK(b2);
  EXPECT_EQ((*b2)->state, "succeeded");
  EXPECT_EQ((*b2)->log, "kept\n");
  EXPECT_EQ((*b2)->finished_at, done.finished_at);
  model::Result<std::optional<Deployment>> c = store.Latest(3);
  ASSERT_OK(c);
  EXPECT_EQ((*c)->state, "interrupted");
  // A row with saved lines gets the note after them, while the row without any received
  // kInterruptedLog as its whole log.
  EXPECT_EQ((*c)->log, partial + std::string(kInterruptedNote));

  changed = store.RecoverInterrupted();  // nothing left to do
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 0);
  // The next job of a recovered repository takes the next number.
  EXPECT_EQ(Opened(b.db, 1).number, 2);
}

// Which statuses ask for work, given what was last applied.
TEST_P(StoreTest, LifecyclePendingFollowsStatusAndApplied) {
  const Handle b = backend();
  struct Case {
    std::string_view status;
    std::optional<std::string_view> applied;
    bool pending;
  };
  // A stopped repository needs work until scaling to zero is recorded, and a deleted one until its
  // deletion is: scaled to zero is not enough for it. A restart stays pending whatever was applied
  // before.
  const Case cases[] = {
      {"need_to_deploy", std::nullopt, false},
      {"deploying", std::nullopt, false},
      {"deployed", std::nullopt, false},
      {"err", std::nullopt, false},
      {"stopped", std::nullopt, true},
      {"stopped", kAppliedRunning, true},
      {"stopped", kAppliedScaledToZero, false},
      {"restarting", std::nullopt, true},
      {"restarting", kAppliedRunning, true},  // each restart request is new work
      {"restarting", kAppliedScaledToZero, true},
      {"deleted", std::nullopt, true},
      {"deleted", kAppliedScaledToZero, true},
      {"deleted", kAppliedDeleted, false},
  };
  LifecycleStore& store = b.db.Lifecycle();
  std::vector<std::int64_t> want;
  for (const Case& c : cases) {
    const std::int64_t id = Created(b.db, "u1", std::string(c.status)).id;
    if (c.applied) ASSERT_OK(store.Applied(id, *c.applied));
    if (c.pending) want.push_back(id);
  }
  // Vector equality also checks order: the seven pending ids must come back in the order the
  // repositories were created.
  EXPECT_EQ(Pending(b.db), want);
}

TEST_P(StoreTest, LifecycleFailureWaitsForItsRetryTimeOnlyForTheSameStatus) {
  const Handle b = backend();
  LifecycleStore& store = b.db.Lifecycle();
  RepoStore& repos = b.db.Repos();
  const std::int64_t id = Created(b.db, "u1", "stopped").id;
  const Time t0 = Time::Now();
  // The retry time is t0 plus 300 seconds. At 299 seconds the repository is still held back; at
  // exactly 300 it is due, so the limit is inclusive.
  model::Result<std::int64_t> first = store.Failed(id, "stopped", "exit status 1", 300s, t0);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
  EXPECT_TRUE(Pending(b.db, t0).empty());
  Time later = t0;
  later.unix_seconds += 299;
  EXPECT_TRUE(Pending(b.db, later).empty());
  later.unix_seconds += 1;
  EXPECT_EQ(Pending(b.db, later), std::vector<std::int64_t>{id});

  // Recorded at t0 + 300, this second failure holds the stopped status back until t0 + 600.
  model::Result<std::int64_t> second = store.Failed(id, "stopped", "exit status 2", 300s, later);
  ASSERT_OK(second);
  EXPECT_EQ(*second, 2);
  model::Result<std::optional<LifecycleRow>> row = store.Get(id);
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->wanted, "stopped");
  EXPECT_EQ((*row)->last_error, "exit status 2");
  EXPECT_FALSE((*row)->applied.has_value());

  // The client changed its mind: the new status does not wait for the old backoff, and
  // counts from one.
  model::Result<Repo> repo = repos.Get(id);
  ASSERT_OK(repo);
  repo->status = "deleted";
  ASSERT_OK(repos.Update(*repo));
  // Still t0 + 300, inside the wait set for "stopped", yet the repository is due because its
  // status is now "deleted".
  EXPECT_EQ(Pending(b.db, later), std::vector<std::int64_t>{id});
  model::Result<std::int64_t> other = store.Failed(id, "deleted", "boom", 300s, later);
  ASSERT_OK(other);
  EXPECT_EQ(*other, 1);

  // Success clears the attempt.
  ASSERT_OK(store.Applied(id, kAppliedDeleted));
  row = store.Get(id);
  ASSERT_OK(row);
  EXPECT_EQ((*row)->applied, "deleted");
  EXPECT_FALSE((*row)->wanted.has_value());
  EXPECT_EQ((*row)->attempts, 0);
  EXPECT_FALSE((*row)->last_error.has_value());
  EXPECT_TRUE(Pending(b.db, later).empty());
  EXPECT_EQ(store.Get(id + 1000).value(), std::nullopt);
}

// A delay past the range holds at the largest time instead of wrapping.
TEST_P(StoreTest, LifecycleHugeRetryDelayDoesNotWrap) {
  const Handle b = backend();
  const std::int64_t id = Created(b.db, "u1", "stopped").id;
  ASSERT_OK(
      b.db.Lifecycle().Failed(id, "stopped", "x", std::chrono::nanoseconds::max(), Time::Now()));
  Time far = Time::Now();
  // A hundred years is 3,153,600,000 seconds, too many for a 32-bit int, hence the long literal.
  // The result is still earlier than the largest nanosecond time, which falls in 2262.
  far.unix_seconds += 100L * 365 * 24 * 3600;
  EXPECT_TRUE(Pending(b.db, far).empty());
}

TEST_P(StoreTest, LifecycleConditionalUpdateWritesOnlyWhileTheStatusIsUnchanged) {
  const Handle b = backend();
  LifecycleStore& store = b.db.Lifecycle();
  RepoStore& repos = b.db.Repos();
  const std::int64_t id = Created(b.db, "u1", "deploying").id;
  model::Result<Repo> repo = repos.Get(id);
  ASSERT_OK(repo);
  Repo client = *repo;
  client.status = "stopped";
  ASSERT_OK(repos.Update(client));

  // The job works from the record read before the client's update, so it still believes the status
  // is "deploying". Writing it unconditionally would undo the client's stop.
  Repo job = *repo;
  job.status = "deployed";
  model::Result<bool> written = store.UpdateRepoIfStatus(job, "deploying");
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
  model::Result<Repo> stored = repos.Get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->status, "stopped");

  // The same write goes through once the expected status matches the stored one, and it replaces
  // the whole record.
  written = store.UpdateRepoIfStatus(job, "stopped");
  ASSERT_OK(written);
  EXPECT_TRUE(*written);
  stored = repos.Get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, job);

  Repo gone = job;
  gone.id = id + 1000;
  // A missing repository gives false, not an error, so a caller cannot tell it from a changed
  // status by this result.
  written = store.UpdateRepoIfStatus(gone, "deployed");
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
}

}  // namespace korvane::db::storetest
