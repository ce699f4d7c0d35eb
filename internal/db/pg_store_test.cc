// The stores on a real PostgreSQL server: the same behaviours and error texts as on SQLite.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/deploy_requests.h"
#include "internal/db/deployment_store.h"
#include "internal/db/lifecycle_store.h"
#include "internal/db/pg.h"
#include "internal/db/repo_store.h"
#include "internal/db/sqlite.h"
#include "internal/db/status_counts.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using model::Repo;
using model::Time;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo_.empty()) << "no PostgreSQL database for the test";
    db_ = OpenPostgres(conninfo_, 4);
    ASSERT_NE(db_->postgres(), nullptr);
    ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
  }

  // Runs SQL beside the stores, for planting values and reading what was stored.
  PgResult Sql(std::string_view sql, std::span<const Arg> args = {}) {
    model::Result<PgResult> res = db_->postgres()->pool().Exec(sql, args);
    EXPECT_TRUE(res) << sql << ": " << res.error().message;
    return res ? std::move(*res) : PgResult();
  }

  Repo Created(std::string user, std::string status = "need_to_deploy") {
    Repo r{.repo_url = "https://example.com/acme/app.git",
           .status = std::move(status),
           .user_id = std::move(user),
           .type = "nodejs"};
    model::Status s = RepoStore(*db_).Create(r);
    EXPECT_TRUE(s) << s.error().message;
    return r;
  }

  std::string conninfo_;
  std::unique_ptr<Database> db_;
};

std::vector<std::int64_t> Ids(const std::vector<Repo>& repos) {
  std::vector<std::int64_t> ids;
  for (const Repo& r : repos) ids.push_back(r.id);
  return ids;
}

TEST_F(PgStoreTest, RepoRoundTripInEachZone) {
  struct Case {
    const char* tz;
    std::int32_t offset;
  };
  const Case cases[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-0330>3:30", -12600}};
  RepoStore store(*db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testsupport::ScopedTZ tz(c.tz);
    const std::string user = std::string("user-") + c.tz;

    Repo fresh{.repo_url = "", .status = "need_to_deploy", .user_id = user, .type = ""};
    ASSERT_OK(store.Create(fresh));
    EXPECT_NE(fresh.id, 0);
    EXPECT_EQ(fresh.created_at, fresh.updated_at);
    EXPECT_EQ(fresh.created_at.offset_seconds, c.offset);

    model::Result<Repo> got = store.Get(fresh.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, fresh);  // same instants to the nanosecond, same offset, empty texts kept
    EXPECT_FALSE(got->image_tag.has_value());
    EXPECT_FALSE(got->last_error.has_value());

    Repo changed = *got;
    changed.status = "deployed";
    changed.image_tag = "korvane/app-1:latest";
    changed.last_error = "";  // present and empty, distinct from absent
    changed.repo_url = "https://example.com/other.git";
    ASSERT_OK(store.Update(changed));
    EXPECT_EQ(changed.created_at, fresh.created_at);
    EXPECT_NE(changed.updated_at, fresh.updated_at);

    got = store.Get(fresh.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, changed);
    ASSERT_TRUE(got->last_error.has_value());
    EXPECT_EQ(*got->last_error, "");

    model::Result<std::vector<Repo>> by_user = store.ListByUser(user);
    ASSERT_OK(by_user);
    ASSERT_EQ(by_user->size(), 1u);
    EXPECT_EQ((*by_user)[0], changed);
    model::Result<std::vector<Repo>> by_status = store.ListByStatus("deployed");
    ASSERT_OK(by_status);
    EXPECT_NE(std::find(by_status->begin(), by_status->end(), changed), by_status->end());

    // Stored as text in the stored form, NULLs as NULL.
    const Arg id[] = {fresh.id};
    PgResult row =
        Sql("SELECT created_at, image_tag IS NULL, updated_at FROM repos WHERE id = $1", id);
    ASSERT_EQ(row.Rows(), 1);
    EXPECT_EQ(row.Text(0, 0), model::FormatStored(fresh.created_at));
    EXPECT_EQ(row.Text(0, 1), "f");
    EXPECT_EQ(row.Text(0, 2), model::FormatStored(changed.updated_at));
  }
}

TEST_F(PgStoreTest, StoredTimesKeepInstantAndOffset) {
  constexpr std::int64_t kBase = 1709644029;  // 2024-03-05 13:07:09 UTC
  const Repo base = Created("u");
  const Time times[] = {
      {kBase, 0, 0},
      {kBase, 250'000'000, 0},
      {kBase, 1, 19800},
      {kBase, 123'456'789, 19800},
      {kBase, 500'000'000, -10800},
      {kBase, 999'999'999, -12600},
      Time{},  // the zero time
  };
  RepoStore store(*db_);
  for (const Time& t : times) {
    const std::string stored = model::FormatStored(t);
    SCOPED_TRACE(stored);
    const Arg args[] = {std::string_view(stored), base.id};
    Sql("UPDATE repos SET created_at = $1, updated_at = $1 WHERE id = $2", args);
    model::Result<Repo> got = store.Get(base.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->created_at, t);
    EXPECT_EQ(got->updated_at, t);
    model::Result<std::vector<Repo>> listed = store.ListByUser("u");
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].created_at, t);
  }
}

TEST_F(PgStoreTest, ListsNewestFirstAndEmpty) {
  testsupport::ScopedTZ tz("<-0300>3");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Created(i % 2 ? "alice" : "bob", "err").id);
  Created("carol", "deployed");
  RepoStore store(*db_);

  model::Result<std::vector<Repo>> errs = store.ListByStatus("err");
  ASSERT_OK(errs);
  EXPECT_EQ(Ids(*errs), (std::vector<std::int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  model::Result<std::vector<Repo>> bob = store.ListByUser("bob");
  ASSERT_OK(bob);
  EXPECT_EQ(Ids(*bob), (std::vector<std::int64_t>{ids[4], ids[2], ids[0]}));

  // Byte order of the stored text, newest id first among equal times.
  const Arg args[] = {ids[1], ids[3]};
  Sql("UPDATE repos SET created_at = '2030-01-01 00:00:00+00:00' WHERE id IN ($1, $2)", args);
  errs = store.ListByStatus("err");
  ASSERT_OK(errs);
  EXPECT_EQ(Ids(*errs), (std::vector<std::int64_t>{ids[3], ids[1], ids[4], ids[2], ids[0]}));

  for (const auto& list : {store.ListByStatus("deleted"), store.ListByUser("nobody"),
                           store.ListByStatus("ERR"), store.ListByUser("")}) {
    ASSERT_OK(list);
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(PgStoreTest, RepoTextsKeepTheirBytes) {
  std::string long_text;
  for (int i = 0; long_text.size() < 2000; ++i) long_text += std::to_string(i * 7919) + ",";
  const std::string texts[] = {
      "it's \"quoted\"; DROP TABLE repos; --",
      "$1 \\x00 \\\\ E'\\n'",
      long_text,
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x9a\x80",
  };
  RepoStore store(*db_);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    // Every column a client sets takes a text of any length, user_id (indexed) included.
    const std::string huge = text + std::string(1 << 20, 'x');
    Repo r{.repo_url = huge,
           .status = text,
           .user_id = huge,
           .type = huge,
           .image_tag = huge,
           .last_error = huge};
    ASSERT_OK(store.Create(r));
    model::Result<Repo> got = store.Get(r.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, r);
    model::Result<std::vector<Repo>> listed = store.ListByUser(huge);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], r);
  }
}

TEST_F(PgStoreTest, RepoMissingRowsAndMissingTable) {
  RepoStore store(*db_);
  model::Result<Repo> got = store.Get(42);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to get repo: sql: no rows in result set");

  Repo ghost{.id = 42, .status = "deployed"};
  model::Status s = store.Update(ghost);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "no rows affected, repo not found");
  EXPECT_FALSE(ghost.updated_at.IsZero());  // stamped before the write

  // A text the database refuses fails its write with the server's message and leaves the
  // record as it was.
  Repo bad{.repo_url = "u", .status = "s", .user_id = "\xff", .type = "t"};
  s = store.Create(bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message.starts_with("failed to create repo: invalid byte sequence"))
      << s.error().message;
  EXPECT_EQ(bad.id, 0);

  Sql("DROP TABLE repos CASCADE");
  Repo r{.user_id = "u"};
  s = store.Create(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to create repo: relation \"repos\" does not exist");
  EXPECT_EQ(r.id, 0);  // left unchanged on failure
  EXPECT_TRUE(r.created_at.IsZero());
  EXPECT_EQ(store.Update(ghost).error().message,
            "failed to update repo: relation \"repos\" does not exist");
  EXPECT_EQ(store.Get(1).error().message, "failed to get repo: relation \"repos\" does not exist");
  EXPECT_EQ(store.ListByStatus("x").error().message,
            "failed to list repos by status: relation \"repos\" does not exist");
  EXPECT_EQ(store.ListByUser("x").error().message,
            "failed to list repos by user: relation \"repos\" does not exist");
  EXPECT_EQ(CountByStatus(*db_).error().message,
            "failed to count repos by status: relation \"repos\" does not exist");
}

TEST_F(PgStoreTest, CountsByStatusInByteOrder) {
  model::Result<std::vector<std::pair<std::string, std::int64_t>>> counts = CountByStatus(*db_);
  ASSERT_OK(counts);
  EXPECT_TRUE(counts->empty());
  for (const char* status : {"err", "deployed", "err", "Zeta", "deployed", "err"}) {
    Created("u", status);
  }
  counts = CountByStatus(*db_);
  ASSERT_OK(counts);
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"Zeta", 1}, {"deployed", 2}, {"err", 3}};
  EXPECT_EQ(*counts, want);
}

class PgDeploymentStoreTest : public PgStoreTest {
 protected:
  Deployment Opened(std::int64_t repo_id, std::optional<std::string> image = std::nullopt) {
    Deployment d{.repo_id = repo_id, .image_tag = std::move(image)};
    model::Status s = DeploymentStore(*db_).Open(d);
    EXPECT_TRUE(s) << s.error().message;
    return d;
  }

  std::vector<std::int64_t> Numbers(std::int64_t repo_id) {
    model::Result<std::vector<Deployment>> rows = DeploymentStore(*db_).List(repo_id);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::int64_t> numbers;
    if (rows) {
      for (const Deployment& d : *rows) numbers.push_back(d.number);
    }
    return numbers;
  }
};

TEST_F(PgDeploymentStoreTest, OpenCloseAndRead) {
  testsupport::ScopedTZ tz("<+0530>-5:30");
  DeploymentStore store(*db_);
  Deployment first = Opened(7, "registry/app:old");
  EXPECT_EQ(first.number, 1);
  EXPECT_EQ(first.kind, "build");
  EXPECT_EQ(first.state, "running");
  EXPECT_FALSE(first.started_at.IsZero());
  Deployment other = Opened(8);  // numbers are per repository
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
  ASSERT_OK(store.Close(first));
  ASSERT_TRUE(first.finished_at);

  Deployment second = Opened(7);
  EXPECT_EQ(second.number, 2);
  second.state = "succeeded";
  second.log = "";  // an empty log stays an empty log
  ASSERT_OK(store.Close(second));
  EXPECT_EQ(Numbers(7), (std::vector<std::int64_t>{2, 1}));

  model::Result<std::optional<Deployment>> got = store.Get(7, 1);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const Deployment& d = **got;
  EXPECT_EQ(d.id, first.id);
  EXPECT_EQ(d.state, "failed");
  EXPECT_EQ(d.error, "docker build failed: exit status 1");
  EXPECT_EQ(d.image_tag, "registry/app:new");
  EXPECT_EQ(d.log, log);
  EXPECT_EQ(d.finished_at, first.finished_at);
  EXPECT_EQ(d.started_at, first.started_at);
  EXPECT_FALSE(d.note);
  model::Result<std::optional<Deployment>> latest = store.Latest(7);
  ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  EXPECT_EQ((*latest)->log, "");

  model::Result<std::vector<Deployment>> listed = store.List(7);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE((*listed)[1].log);  // the listing carries no logs
  EXPECT_EQ((*listed)[1].error, d.error);

  for (auto [repo, number] :
       {std::pair{7, 3}, std::pair{7, 0}, std::pair{7, -1}, std::pair{9, 1}}) {
    model::Result<std::optional<Deployment>> none = store.Get(repo, number);
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value()) << repo << " " << number;
  }
  model::Result<std::optional<Deployment>> none = store.Latest(9);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(Numbers(9).empty());

  Deployment gone{.id = 999, .state = "succeeded"};
  model::Status s = store.Close(gone);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to close deployment: no rows affected, deployment not found");
}

TEST_F(PgDeploymentStoreTest, RetentionKeepsTheNewest) {
  struct Case {
    std::int64_t keep;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {{3, {5, 4, 3}}, {1, {5}}, {0, {5, 4, 3, 2, 1}}, {10, {5, 4, 3, 2, 1}}};
  DeploymentStore store(*db_);
  std::int64_t repo = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    ++repo;
    for (int i = 0; i < 5; ++i) {
      Opened(repo);
      ASSERT_OK(store.Prune(repo, c.keep));
    }
    EXPECT_EQ(Numbers(repo), c.want);
  }
  EXPECT_EQ(Opened(102).number, 6);  // numbering goes on past removed rows
  EXPECT_EQ(Numbers(103), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

TEST_F(PgDeploymentStoreTest, RecoveryMarksRunningRowsInterrupted) {
  DeploymentStore store(*db_);
  Opened(1);
  Deployment done = Opened(2);
  done.state = "succeeded";
  done.log = "kept\n";
  ASSERT_OK(store.Close(done));
  Opened(3);
  Sql("UPDATE deployments SET log = 'partial' WHERE repo_id = 3");

  model::Result<std::int64_t> changed = store.RecoverInterrupted();
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 2);
  model::Result<std::optional<Deployment>> a = store.Latest(1);
  ASSERT_OK(a);
  EXPECT_EQ((*a)->state, "interrupted");
  EXPECT_TRUE((*a)->finished_at);
  EXPECT_EQ((*a)->log, std::string(kInterruptedLog));
  model::Result<std::optional<Deployment>> b = store.Latest(2);
  ASSERT_OK(b);
  EXPECT_EQ((*b)->state, "succeeded");
  EXPECT_EQ((*b)->log, "kept\n");
  EXPECT_EQ((*b)->finished_at, done.finished_at);
  model::Result<std::optional<Deployment>> c = store.Latest(3);
  ASSERT_OK(c);
  EXPECT_EQ((*c)->state, "interrupted");
  EXPECT_EQ((*c)->log, "partial");

  changed = store.RecoverInterrupted();
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 0);
  EXPECT_EQ(Opened(1).number, 2);
}

// Two handles (two instances) opening deployments of one repository at the same moment:
// every open succeeds and the numbers are 1..n without a gap or a repeat.
TEST_F(PgDeploymentStoreTest, ConcurrentOpensFromTwoHandlesNumberWithoutClash) {
  std::unique_ptr<Database> other = OpenPostgres(conninfo_, 4);
  constexpr int kThreadsPerHandle = 8;
  constexpr int kOpensPerThread = 25;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::int64_t>> numbers(2 * kThreadsPerHandle);
  std::vector<std::string> errors(numbers.size());
  std::atomic<bool> go{false};
  for (std::size_t t = 0; t < numbers.size(); ++t) {
    Database& db = t % 2 == 0 ? *db_ : *other;
    threads.emplace_back([&, t, store = DeploymentStore(db)] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kOpensPerThread; ++i) {
        Deployment d{.repo_id = 5};
        if (model::Status s = store.Open(d); !s) {
          errors[t] = s.error().message;
          return;
        }
        numbers[t].push_back(d.number);
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  std::set<std::int64_t> seen;
  for (std::size_t t = 0; t < numbers.size(); ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    // Each caller's own numbers rise.
    EXPECT_TRUE(std::is_sorted(numbers[t].begin(), numbers[t].end()));
    seen.insert(numbers[t].begin(), numbers[t].end());
  }
  const std::int64_t total = 2 * kThreadsPerHandle * kOpensPerThread;
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), total);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), total);
  EXPECT_EQ(Numbers(5).size(), static_cast<std::size_t>(total));
}

class PgLifecycleStoreTest : public PgStoreTest {
 protected:
  std::vector<std::int64_t> Pending(Time now = Time::Now()) {
    model::Result<std::vector<std::int64_t>> ids = LifecycleStore(*db_).Pending(now);
    EXPECT_TRUE(ids) << ids.error().message;
    return ids.value_or(std::vector<std::int64_t>{});
  }
};

TEST_F(PgLifecycleStoreTest, PendingFollowsStatusAndApplied) {
  struct Case {
    std::string_view status;
    std::optional<std::string_view> applied;
    bool pending;
  };
  const Case cases[] = {
      {"need_to_deploy", std::nullopt, false},  {"deploying", std::nullopt, false},
      {"deployed", std::nullopt, false},        {"err", std::nullopt, false},
      {"stopped", std::nullopt, true},          {"stopped", kAppliedRunning, true},
      {"stopped", kAppliedScaledToZero, false}, {"restarting", std::nullopt, true},
      {"restarting", kAppliedRunning, true},    {"restarting", kAppliedScaledToZero, true},
      {"deleted", std::nullopt, true},          {"deleted", kAppliedScaledToZero, true},
      {"deleted", kAppliedDeleted, false},
  };
  LifecycleStore store(*db_);
  std::vector<std::int64_t> want;
  for (const Case& c : cases) {
    const std::int64_t id = Created("u1", std::string(c.status)).id;
    if (c.applied) ASSERT_OK(store.Applied(id, *c.applied));
    if (c.pending) want.push_back(id);
  }
  EXPECT_EQ(Pending(), want);
}

TEST_F(PgLifecycleStoreTest, FailureWaitsForItsRetryTimeOnlyForTheSameStatus) {
  LifecycleStore store(*db_);
  RepoStore repos(*db_);
  const std::int64_t id = Created("u1", "stopped").id;
  const Time t0 = Time::Now();
  model::Result<std::int64_t> first = store.Failed(id, "stopped", "exit status 1", 300s, t0);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
  EXPECT_TRUE(Pending(t0).empty());
  Time later = t0;
  later.unix_seconds += 299;
  EXPECT_TRUE(Pending(later).empty());
  later.unix_seconds += 1;
  EXPECT_EQ(Pending(later), std::vector<std::int64_t>{id});

  model::Result<std::int64_t> second = store.Failed(id, "stopped", "exit status 2", 300s, later);
  ASSERT_OK(second);
  EXPECT_EQ(*second, 2);
  model::Result<std::optional<LifecycleRow>> row = store.Get(id);
  ASSERT_OK(row);
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->wanted, "stopped");
  EXPECT_EQ((*row)->last_error, "exit status 2");
  EXPECT_FALSE((*row)->applied.has_value());

  // Another status does not wait for the old backoff, and counts from one.
  model::Result<Repo> repo = repos.Get(id);
  ASSERT_OK(repo);
  repo->status = "deleted";
  ASSERT_OK(repos.Update(*repo));
  EXPECT_EQ(Pending(later), std::vector<std::int64_t>{id});
  model::Result<std::int64_t> other = store.Failed(id, "deleted", "boom", 300s, later);
  ASSERT_OK(other);
  EXPECT_EQ(*other, 1);

  ASSERT_OK(store.Applied(id, kAppliedDeleted));
  row = store.Get(id);
  ASSERT_OK(row);
  EXPECT_EQ((*row)->applied, "deleted");
  EXPECT_FALSE((*row)->wanted.has_value());
  EXPECT_EQ((*row)->attempts, 0);
  EXPECT_FALSE((*row)->last_error.has_value());
  EXPECT_TRUE(Pending(later).empty());
  EXPECT_EQ(store.Get(id + 1000).value(), std::nullopt);

  // A delay past the range holds at the largest time instead of wrapping.
  const std::int64_t stuck = Created("u1", "stopped").id;
  ASSERT_OK(store.Failed(stuck, "stopped", "x", std::chrono::nanoseconds::max(), Time::Now()));
  Time far = Time::Now();
  far.unix_seconds += 100L * 365 * 24 * 3600;
  EXPECT_TRUE(Pending(far).empty());
}

TEST_F(PgLifecycleStoreTest, ConditionalUpdateWritesOnlyWhileTheStatusIsUnchanged) {
  LifecycleStore store(*db_);
  RepoStore repos(*db_);
  const std::int64_t id = Created("u1", "deploying").id;
  model::Result<Repo> repo = repos.Get(id);
  ASSERT_OK(repo);
  Repo client = *repo;
  client.status = "stopped";
  ASSERT_OK(repos.Update(client));

  Repo job = *repo;
  job.status = "deployed";
  model::Result<bool> written = store.UpdateRepoIfStatus(job, "deploying");
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(repos.Get(id)->status, "stopped");

  written = store.UpdateRepoIfStatus(job, "stopped");
  ASSERT_OK(written);
  EXPECT_TRUE(*written);
  model::Result<Repo> stored = repos.Get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, job);

  Repo gone = job;
  gone.id = id + 1000;
  written = store.UpdateRepoIfStatus(gone, "deployed");
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
}

TEST_F(PgStoreTest, DeployRequestsPutTakeRestoreAndMark) {
  DeployRequestStore store(*db_);
  const std::int64_t id = Created("u", "deployed").id;
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  ASSERT_OK(
      store.Put(id, {.kind = std::string(kRequestRollback), .number = 3, .image = "r/a:1f2e3d4"}));
  EXPECT_TRUE(store.Waiting(id).value());
  EXPECT_FALSE(store.Waiting(id + 1).value());
  // A restore does not replace a newer request.
  ASSERT_OK(store.Restore(id, {.kind = std::string(kRequestRedeploy)}));
  std::optional<DeployRequest> taken = store.Take(id).value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->kind, "rollback");
  EXPECT_EQ(taken->number, 3);
  EXPECT_EQ(taken->image, "r/a:1f2e3d4");
  EXPECT_EQ(store.Take(id).value(), std::nullopt);  // one row, taken once
  EXPECT_FALSE(store.Waiting(id).value());

  // A request that could not be carried out comes back while no newer one waits.
  ASSERT_OK(store.Restore(id, *taken));
  taken = store.Take(id).value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->number, 3);

  // A redeploy after a rollback drops the rollback's number and image.
  ASSERT_OK(
      store.Put(id, {.kind = std::string(kRequestRollback), .number = 3, .image = "r/a:1f2e3d4"}));
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  taken = store.Take(id).value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->kind, "redeploy");
  EXPECT_EQ(taken->number, 0);
  EXPECT_EQ(taken->image, "");

  const std::pair<std::string, std::string> cases[] = {
      {"deployed", "need_to_deploy"}, {"err", "need_to_deploy"},
      {"stopped", "need_to_deploy"},  {"need_to_deploy", "need_to_deploy"},
      {"deploying", "deploying"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    const std::int64_t rid = Created("u", before).id;
    EXPECT_EQ(store.MarkNeedToDeploy(rid).value(), before != "deploying");
    EXPECT_EQ(RepoStore(*db_).Get(rid)->status, after);
  }
  EXPECT_FALSE(store.MarkNeedToDeploy(987654).value());
}

// Many takers of one request: exactly one gets it.
TEST_F(PgStoreTest, DeployRequestIsTakenOnce) {
  std::unique_ptr<Database> other = OpenPostgres(conninfo_, 4);
  for (int round = 0; round < 20; ++round) {
    ASSERT_OK(DeployRequestStore(*db_).Put(round, {.kind = std::string(kRequestRedeploy)}));
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 6; ++t) {
      takers.emplace_back([&, t] {
        model::Result<std::optional<DeployRequest>> r =
            DeployRequestStore(t % 2 ? *db_ : *other).Take(round);
        EXPECT_TRUE(r) << r.error().message;
        if (r && r->has_value()) ++got;
      });
    }
    for (std::thread& t : takers) t.join();
    EXPECT_EQ(got.load(), 1) << "round " << round;
  }
}

TEST_F(PgStoreTest, ClosedHandleFailsEachStoreWithItsOperation) {
  db_->Close();
  Repo r{.user_id = "u"};
  EXPECT_EQ(RepoStore(*db_).Create(r).error().message,
            "failed to create repo: sql: database is closed");
  EXPECT_EQ(RepoStore(*db_).Get(1).error().message, "failed to get repo: sql: database is closed");
  Deployment d{.repo_id = 1};
  EXPECT_EQ(DeploymentStore(*db_).Open(d).error().message,
            "failed to open deployment: sql: database is closed");
  EXPECT_EQ(DeploymentStore(*db_).List(1).error().message,
            "failed to list deployment: sql: database is closed");
  EXPECT_EQ(LifecycleStore(*db_).Pending(Time::Now()).error().message,
            "failed to list lifecycle: sql: database is closed");
  EXPECT_EQ(LifecycleStore(*db_).Applied(1, kAppliedRunning).error().message,
            "failed to record lifecycle: sql: database is closed");
  EXPECT_EQ(DeployRequestStore(*db_).Take(1).error().message,
            "failed to take deploy request: sql: database is closed");
}

}  // namespace
}  // namespace korvane::db
