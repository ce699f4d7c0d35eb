#include "internal/db/store_cases.h"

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
#include "internal/metrics/metrics.h"
#include "tests/support/testsupport.h"

namespace korvane::db::cases {
namespace {

using namespace std::chrono_literals;
using model::Repo;
using model::Time;

std::vector<std::int64_t> Ids(const std::vector<Repo>& repos) {
  std::vector<std::int64_t> ids;
  for (const Repo& r : repos) ids.push_back(r.id);
  return ids;
}

Deployment Opened(Database& db, std::int64_t repo_id,
                  std::optional<std::string> image = std::nullopt) {
  Deployment d{.repo_id = repo_id, .image_tag = std::move(image)};
  model::Status s = db.Deployments().Open(d);
  EXPECT_TRUE(s) << s.error().message;
  return d;
}

std::vector<std::int64_t> Numbers(Database& db, std::int64_t repo_id) {
  model::Result<std::vector<Deployment>> rows = db.Deployments().List(repo_id);
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<std::int64_t> numbers;
  if (rows) {
    for (const Deployment& d : *rows) numbers.push_back(d.number);
  }
  return numbers;
}

std::vector<std::int64_t> Pending(Database& db, Time now = Time::Now()) {
  model::Result<std::vector<std::int64_t>> ids = db.Lifecycle().Pending(now);
  EXPECT_TRUE(ids) << ids.error().message;
  return ids.value_or(std::vector<std::int64_t>{});
}

}  // namespace

Repo Created(Database& db, std::string user, std::string status) {
  Repo r{.repo_url = "https://example.com/acme/app.git",
         .status = std::move(status),
         .user_id = std::move(user),
         .type = "nodejs"};
  model::Status s = db.Repos().Create(r);
  EXPECT_TRUE(s) << s.error().message;
  return r;
}

void RepoRoundTripInEachZone(const Backend& b, const StoredRepoCheck& stored) {
  struct Case {
    const char* tz;
    std::int32_t offset;
  };
  const Case cases[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-0330>3:30", -12600}};
  RepoStore& store = b.db.Repos();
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

    stored(fresh, changed);
  }
}

void RepoStoredTimesKeepInstantAndOffset(const Backend& b) {
  constexpr std::int64_t kBase = 1709644029;  // 2024-03-05 13:07:09 UTC
  const Repo base = Created(b.db, "u");
  const Time times[] = {
      {kBase, 0, 0},
      {kBase, 250'000'000, 0},
      {kBase, 1, 19800},
      {kBase, 0, 19800},
      {kBase, 123'456'789, 19800},
      {kBase, 500'000'000, -10800},
      {kBase, 999'999'999, -12600},
      Time{},  // the zero time
  };
  RepoStore& store = b.db.Repos();
  for (const Time& t : times) {
    const std::string stored = model::FormatStored(t);
    SCOPED_TRACE(stored);
    b.exec("UPDATE repos SET created_at = '" + stored + "', updated_at = '" + stored +
           "' WHERE id = " + std::to_string(base.id));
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

void RepoListsNewestFirstAndEmpty(const Backend& b) {
  testsupport::ScopedTZ tz("<-0300>3");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Created(b.db, i % 2 ? "alice" : "bob", "err").id);
  Created(b.db, "carol", "deployed");
  RepoStore& store = b.db.Repos();

  model::Result<std::vector<Repo>> errs = store.ListByStatus("err");
  ASSERT_OK(errs);
  EXPECT_EQ(Ids(*errs), (std::vector<std::int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  model::Result<std::vector<Repo>> bob = store.ListByUser("bob");
  ASSERT_OK(bob);
  EXPECT_EQ(Ids(*bob), (std::vector<std::int64_t>{ids[4], ids[2], ids[0]}));

  // Byte order of the stored text, newest id first among equal times.
  b.exec("UPDATE repos SET created_at = '2030-01-01 00:00:00+00:00' WHERE id IN (" +
         std::to_string(ids[1]) + ", " + std::to_string(ids[3]) + ")");
  errs = store.ListByStatus("err");
  ASSERT_OK(errs);
  EXPECT_EQ(Ids(*errs), (std::vector<std::int64_t>{ids[3], ids[1], ids[4], ids[2], ids[0]}));

  for (const auto& list : {store.ListByStatus("deleted"), store.ListByUser("nobody"),
                           store.ListByStatus("ERR"), store.ListByUser("")}) {
    ASSERT_OK(list);
    EXPECT_TRUE(list->empty());
  }
}

std::size_t RepoTextsKeepTheirBytes(const Backend& b, std::span<const std::string> extra) {
  std::string long_text;
  for (int i = 0; long_text.size() < 2000; ++i) long_text += std::to_string(i * 7919) + ",";
  std::vector<std::string> texts = {
      "it's \"quoted\"; DROP TABLE repos; --",
      "$1 \\x00 \\\\ E'\\n'",
      long_text,
      "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x9a\x80",
  };
  texts.insert(texts.end(), extra.begin(), extra.end());
  RepoStore& store = b.db.Repos();
  std::size_t written = 0;
  auto round_trip = [&](Repo r) {
    ASSERT_OK(store.Create(r));
    ++written;
    model::Result<Repo> got = store.Get(r.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, r);
    model::Result<std::vector<Repo>> listed = store.ListByUser(r.user_id);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], r);
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    round_trip({.repo_url = text,
                .status = text,
                .user_id = text,
                .type = text,
                .image_tag = text,
                .last_error = text});
    // Every column a client sets takes a text of any length, user_id (indexed) included.
    const std::string huge = text + std::string(1 << 20, 'x');
    round_trip({.repo_url = huge,
                .status = text,
                .user_id = huge,
                .type = huge,
                .image_tag = huge,
                .last_error = huge});
  }
  return written;
}

void RepoMissingRowsAndMissingTable(const Backend& b, const std::string& drop_sql,
                                    const std::string& cause) {
  RepoStore& store = b.db.Repos();
  const auto storeErrors = [](metrics::StoreOperation op) {
    return metrics::Global().StoreErrors(op).Value();
  };
  const std::uint64_t reads = storeErrors(metrics::StoreOperation::kRead);
  const std::uint64_t writes = storeErrors(metrics::StoreOperation::kWrite);
  model::Result<Repo> got = store.Get(42);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to get repo: sql: no rows in result set");
  EXPECT_TRUE(got.error().NotFound());

  Repo ghost{.id = 42, .status = "deployed"};
  ASSERT_TRUE(ghost.updated_at.IsZero());
  model::Status s = store.Update(ghost);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "no rows affected, repo not found");
  EXPECT_FALSE(ghost.updated_at.IsZero());  // stamped before the write
  // A missing row is no failure of the store.
  EXPECT_EQ(storeErrors(metrics::StoreOperation::kRead), reads);
  EXPECT_EQ(storeErrors(metrics::StoreOperation::kWrite), writes);

  b.exec(drop_sql);
  Repo r{.user_id = "u"};
  s = store.Create(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to create repo: " + cause);
  EXPECT_EQ(r.id, 0);  // left unchanged on failure
  EXPECT_TRUE(r.created_at.IsZero());
  EXPECT_EQ(store.Update(ghost).error().message, "failed to update repo: " + cause);
  EXPECT_EQ(store.Get(1).error().message, "failed to get repo: " + cause);
  EXPECT_FALSE(store.Get(1).error().NotFound());  // a failed read is no missing row
  EXPECT_EQ(store.ListByStatus("x").error().message, "failed to list repos by status: " + cause);
  EXPECT_EQ(store.ListByUser("x").error().message, "failed to list repos by user: " + cause);
  EXPECT_EQ(CountByStatus(b.db).error().message, "failed to count repos by status: " + cause);
  // Every failed statement counts: two reads of one record, two lists and the counts.
  EXPECT_GE(storeErrors(metrics::StoreOperation::kRead), reads + 5);
  EXPECT_GE(storeErrors(metrics::StoreOperation::kWrite), writes + 2);
}

void CountsByStatusInByteOrder(const Backend& b) {
  model::Result<std::vector<std::pair<std::string, std::int64_t>>> counts = CountByStatus(b.db);
  ASSERT_OK(counts);
  EXPECT_TRUE(counts->empty());
  for (const char* status : {"err", "deployed", "err", "Zeta", "deployed", "err"}) {
    Created(b.db, "u", status);
  }
  counts = CountByStatus(b.db);
  ASSERT_OK(counts);
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"Zeta", 1}, {"deployed", 2}, {"err", 3}};
  EXPECT_EQ(*counts, want);
}

void DeploymentOpenCloseAndRead(const Backend& b) {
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

  // Unknown numbers and repositories are empty results, not errors.
  for (auto [repo, number] :
       {std::pair{7, 3}, std::pair{7, 0}, std::pair{7, -1}, std::pair{9, 1}}) {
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

void DeploymentRetentionKeepsTheNewest(const Backend& b) {
  struct Case {
    std::int64_t keep;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {{3, {5, 4, 3}}, {1, {5}}, {0, {5, 4, 3, 2, 1}}, {10, {5, 4, 3, 2, 1}}};
  DeploymentStore& store = b.db.Deployments();
  std::int64_t repo = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    ++repo;
    for (int i = 0; i < 5; ++i) {
      Opened(b.db, repo);
      ASSERT_OK(store.Prune(repo, c.keep));
    }
    EXPECT_EQ(Numbers(b.db, repo), c.want);
  }
  EXPECT_EQ(Opened(b.db, 102).number, 6);  // numbering goes on past removed rows
  // Another repository's rows are untouched by a prune.
  EXPECT_EQ(Numbers(b.db, 103), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

void DeploymentRetentionKeepsRollbackTargets(const Backend& b) {
  DeploymentStore& store = b.db.Deployments();
  DeployRequestStore& requests = b.db.DeployRequests();
  const std::int64_t repo = Created(b.db, "u", "restarting").id;
  // Builds #1 (succeeded) and #2 (succeeded), #3 failed, then failures of another kind.
  auto close = [&](Deployment d, std::string_view kind, std::string_view state) {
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
  for (int i = 0; i < 6; ++i) {
    close(Opened(b.db, repo), "restart", "failed");
    ASSERT_OK(store.Prune(repo, 2, true));
  }
  // The newest two, the newest succeeded build (#2) and the row the request names (#1).
  EXPECT_EQ(Numbers(b.db, repo), (std::vector<std::int64_t>{9, 8, 2, 1}));
  // Without the request only the build stays; without keep_targets, only the newest.
  ASSERT_TRUE(requests.Take(repo).value().has_value());
  ASSERT_OK(store.Prune(repo, 2, true));
  EXPECT_EQ(Numbers(b.db, repo), (std::vector<std::int64_t>{9, 8, 2}));
  ASSERT_OK(store.Prune(repo, 2));
  EXPECT_EQ(Numbers(b.db, repo), (std::vector<std::int64_t>{9, 8}));
}

void DeploymentReopenedRowRunsAgainAndClosesOnce(const Backend& b) {
  DeploymentStore& store = b.db.Deployments();
  Deployment d = Opened(b.db, 7);
  d.state = "failed";
  d.error = "exit status 1";
  d.log = "first\n";
  ASSERT_OK(store.Close(d));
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

void DeploymentRecoveryMarksRunningRowsInterrupted(const Backend& b) {
  DeploymentStore& store = b.db.Deployments();
  Opened(b.db, 1);
  Deployment done = Opened(b.db, 2);
  done.state = "succeeded";
  done.log = "kept\n";
  ASSERT_OK(store.Close(done));
  // A running row whose lines so far were saved keeps them, any byte, and gets the note.
  const Deployment running = Opened(b.db, 3);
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
  EXPECT_EQ((*c)->log, partial + std::string(kInterruptedNote));

  changed = store.RecoverInterrupted();  // nothing left to do
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 0);
  // The next job of a recovered repository takes the next number.
  EXPECT_EQ(Opened(b.db, 1).number, 2);
}

// Which statuses ask for work, given what was last applied.
void LifecyclePendingFollowsStatusAndApplied(const Backend& b) {
  struct Case {
    std::string_view status;
    std::optional<std::string_view> applied;
    bool pending;
  };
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
  EXPECT_EQ(Pending(b.db), want);
}

void LifecycleFailureWaitsForItsRetryTimeOnlyForTheSameStatus(const Backend& b) {
  LifecycleStore& store = b.db.Lifecycle();
  RepoStore& repos = b.db.Repos();
  const std::int64_t id = Created(b.db, "u1", "stopped").id;
  const Time t0 = Time::Now();
  model::Result<std::int64_t> first = store.Failed(id, "stopped", "exit status 1", 300s, t0);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);
  EXPECT_TRUE(Pending(b.db, t0).empty());
  Time later = t0;
  later.unix_seconds += 299;
  EXPECT_TRUE(Pending(b.db, later).empty());
  later.unix_seconds += 1;
  EXPECT_EQ(Pending(b.db, later), std::vector<std::int64_t>{id});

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
void LifecycleHugeRetryDelayDoesNotWrap(const Backend& b) {
  const std::int64_t id = Created(b.db, "u1", "stopped").id;
  ASSERT_OK(
      b.db.Lifecycle().Failed(id, "stopped", "x", std::chrono::nanoseconds::max(), Time::Now()));
  Time far = Time::Now();
  far.unix_seconds += 100L * 365 * 24 * 3600;
  EXPECT_TRUE(Pending(b.db, far).empty());
}

void LifecycleConditionalUpdateWritesOnlyWhileTheStatusIsUnchanged(const Backend& b) {
  LifecycleStore& store = b.db.Lifecycle();
  RepoStore& repos = b.db.Repos();
  const std::int64_t id = Created(b.db, "u1", "deploying").id;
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
  model::Result<Repo> stored = repos.Get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->status, "stopped");

  written = store.UpdateRepoIfStatus(job, "stopped");
  ASSERT_OK(written);
  EXPECT_TRUE(*written);
  stored = repos.Get(id);
  ASSERT_OK(stored);
  EXPECT_EQ(*stored, job);

  Repo gone = job;
  gone.id = id + 1000;
  written = store.UpdateRepoIfStatus(gone, "deployed");
  ASSERT_OK(written);
  EXPECT_FALSE(*written);
}

void DeployRequestLaterReplacesRestoreKeepsAndTakeEmpties(const Backend& b) {
  DeployRequestStore& store = b.db.DeployRequests();
  const std::int64_t id = Created(b.db, "u", "deployed").id;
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
}

void DeployRequestMarkLeavesARunningJobAlone(const Backend& b) {
  DeployRequestStore& store = b.db.DeployRequests();
  // Before; after a handler's mark; after a job's mark at its end.
  struct Case {
    std::string before, marked, after_job;
  };
  const Case cases[] = {
      {"deployed", "need_to_deploy", "need_to_deploy"},
      {"err", "need_to_deploy", "need_to_deploy"},
      {"stopped", "need_to_deploy", "stopped"},
      {"need_to_deploy", "need_to_deploy", "need_to_deploy"},
      {"deploying", "deploying", "deploying"},
      {"restarting", "need_to_deploy", "restarting"},
      {"deleted", "deleted", "deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const std::int64_t id = Created(b.db, "u", c.before).id;
    EXPECT_EQ(store.MarkAfterJob(id).value(), c.after_job != c.before);
    EXPECT_EQ(b.db.Repos().Get(id)->status, c.after_job);
    const std::int64_t other = Created(b.db, "u", c.before).id;
    EXPECT_EQ(store.MarkNeedToDeploy(other).value(),
              c.before != "deploying" && c.before != "deleted");
    EXPECT_EQ(b.db.Repos().Get(other)->status, c.marked);
  }
  EXPECT_FALSE(store.MarkNeedToDeploy(987654).value());
  EXPECT_FALSE(store.MarkAfterJob(987654).value());
}

void DeployRequestBegunStaysUntilItsJobEnds(const Backend& b) {
  DeployRequestStore& store = b.db.DeployRequests();
  const std::int64_t id = Created(b.db, "u", "deploying").id;
  const DeployRequest rollback{
      .kind = std::string(kRequestRollback), .number = 1, .image = "r/a:1f2e3d4"};
  EXPECT_EQ(store.Begin(id).value(), std::nullopt);
  ASSERT_OK(store.Put(id, rollback));

  // A job begins it and dies (a crash, a lost lease): the next job gets the same rollback.
  std::optional<DeployRequest> first = store.Begin(id).value();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, "rollback");
  EXPECT_EQ(first->number, 1);
  EXPECT_EQ(first->image, "r/a:1f2e3d4");
  EXPECT_TRUE(store.Waiting(id).value());
  std::optional<DeployRequest> second = store.Begin(id).value();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, "rollback");
  EXPECT_EQ(second->image, "r/a:1f2e3d4");
  EXPECT_NE(second->token, first->token);
  // The first holder ending late leaves the second's row alone.
  EXPECT_TRUE(store.Finish(id, *first, false).value());
  EXPECT_TRUE(store.Waiting(id).value());
  // A failed rollback is kept, and no other request waits.
  EXPECT_FALSE(store.Finish(id, *second, true).value());
  std::optional<DeployRequest> third = store.Begin(id).value();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->number, 1);

  // A request made while the job runs outlives the job's end, kept or not.
  ASSERT_OK(store.Put(id, {.kind = std::string(kRequestRedeploy)}));
  EXPECT_TRUE(store.Finish(id, *third, true).value());
  std::optional<DeployRequest> newer = store.Begin(id).value();
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->kind, "redeploy");
  ASSERT_OK(store.Put(id, rollback));
  EXPECT_TRUE(store.Finish(id, *newer, false).value());
  EXPECT_EQ(store.Begin(id).value()->kind, "rollback");

  // Done: the row goes.
  std::optional<DeployRequest> last = store.Begin(id).value();
  EXPECT_FALSE(store.Finish(id, *last, false).value());
  EXPECT_FALSE(store.Waiting(id).value());
}

void DeployRequestMarkPushedLeavesStoppedDeletedAndRunningAlone(const Backend& b) {
  DeployRequestStore& store = b.db.DeployRequests();
  const std::pair<std::string, std::string> cases[] = {
      {"deployed", "need_to_deploy"},
      {"err", "need_to_deploy"},
      {"need_to_deploy", "need_to_deploy"},
      {"restarting", "need_to_deploy"},
      {"deploying", "deploying"},
      {"stopped", "stopped"},
      {"deleted", "deleted"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(before);
    const std::int64_t id = Created(b.db, "u", before).id;
    EXPECT_EQ(store.MarkPushed(id).value(), after == "need_to_deploy");
    EXPECT_EQ(b.db.Repos().Get(id)->status, after);
  }
  EXPECT_FALSE(store.MarkPushed(987654).value());
}

void HookSecretsOnePerRepositoryMadeOnceAndRotated(const Backend& b, const std::string& key) {
  HookStore& store = b.db.Hooks();
  const std::int64_t a = Created(b.db, "u").id;
  const std::int64_t other = Created(b.db, "u").id;
  EXPECT_EQ(store.Secret(a, key).value(), std::nullopt);

  const std::string first = store.SecretOrNew(a, key).value();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(store.SecretOrNew(a, key).value(), first);
  EXPECT_EQ(store.Secret(a, key).value(), first);
  EXPECT_NE(store.SecretOrNew(other, key).value(), first);

  const std::string second = store.Rotate(a, key).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(store.Secret(a, key).value(), second);
  EXPECT_EQ(store.SecretOrNew(a, key).value(), second);

  if (!key.empty()) {
    // Sealed: without the key, or under another, it does not open.
    const model::Result<std::optional<std::string>> keyless = store.Secret(a, "");
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message,
              "failed to read hook secret: the secret is sealed and HOOK_SECRETS_KEY is not set");
    const model::Result<std::optional<std::string>> wrong = store.Secret(a, key + "x");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(
        wrong.error().message.starts_with("failed to read hook secret: the sealed secret "
                                          "does not open"))
        << wrong.error().message;
  }

  // Callers asking at once for a repository's first secret all get the one stored.
  const std::int64_t fresh = Created(b.db, "u").id;
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (std::string& out : got) {
    threads.emplace_back([&, fresh] { out = b.db.Hooks().SecretOrNew(fresh, key).value_or(""); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], store.Secret(fresh, key).value());
}

void HookDeliveriesRememberedForADayPerRepositoryAndBounded(const Backend& b) {
  const std::unique_ptr<HookStore> kept = b.db.NewHookStore(3);
  HookStore& store = *kept;
  const std::int64_t day = 24 * 60 * 60;
  const std::int64_t now = 1'700'000'000;
  const std::int64_t a = Created(b.db, "u").id;
  const std::int64_t other = Created(b.db, "u").id;
  EXPECT_TRUE(store.FirstDelivery(a, "d-1", now).value());
  EXPECT_FALSE(store.FirstDelivery(a, "d-1", now + 5).value());
  EXPECT_TRUE(store.FirstDelivery(other, "d-1", now + 5).value());  // per repository
  EXPECT_FALSE(store.FirstDelivery(a, "d-1", now + day).value());
  // A day later it is forgotten: the id counts as new once more.
  EXPECT_TRUE(store.FirstDelivery(a, "d-1", now + day + 1).value());

  // A delivery that could not be carried out is forgotten at once.
  EXPECT_TRUE(store.FirstDelivery(a, "d-2", now + day + 2).value());
  ASSERT_TRUE(store.ForgetDelivery(a, "d-2"));
  EXPECT_TRUE(store.FirstDelivery(a, "d-2", now + day + 3).value());

  // Beyond the bound the oldest go first; ids of any length are kept by their digest.
  const std::int64_t c = Created(b.db, "u").id;
  const std::string long_id(10000, 'z');
  const std::string ids[] = {"c-1", "c-2", "c-3", long_id};
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    EXPECT_TRUE(store.FirstDelivery(c, ids[i], now + static_cast<std::int64_t>(i)).value());
  }
  EXPECT_FALSE(store.FirstDelivery(c, long_id, now + 10).value());
  EXPECT_TRUE(store.FirstDelivery(c, "c-1", now + 11).value());  // forgotten: the oldest
  EXPECT_FALSE(store.FirstDelivery(c, "c-3", now + 12).value());
  EXPECT_FALSE(store.FirstDelivery(a, "d-2", now + day + 13).value());  // other repositories kept
}

}  // namespace korvane::db::cases
