// Writes of many threads share transactions: these tests check that every acknowledged row is
// in the file after reopening it, that one failing statement fails only its own caller, and
// how a foreign lock and Close meet writers that are waiting.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/sqlite/connection.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/group_writer.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;
using model::Repo;

// The file change counter of the database header: one more per committed write transaction.
std::uint32_t commitCounter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[4] = {};
  in.seekg(24);
  in.read(reinterpret_cast<char*>(b), 4);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Another process's connection on the same file, holding the write lock while it lives.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &handle_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ForeignLock() { Release(); }
  void Release() {
    if (handle_ == nullptr) return;
    EXPECT_EQ(sqlite3_exec(handle_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle_);
    handle_ = nullptr;
  }

 private:
  sqlite3* handle_ = nullptr;
};

Repo newRepo(std::string url) {
  return Repo{
      .repo_url = std::move(url), .status = "need_to_deploy", .user_id = "u", .type = "nodejs"};
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  // Closes the handle and opens a fresh one on the file, so that reads see only what was
  // committed to it.
  void Reopen() {
    db_->Close();
    db_ = OpenSqlite(path_);
  }

  // Creates each of `repos` on a thread of its own, added to `threads`; a failure's text goes
  // to the same slot of `errors`. Neither vector may change size until the threads are joined.
  void CreateOnThreads(std::vector<Repo>& repos, std::vector<std::string>& errors,
                       std::vector<std::thread>& threads) {
    for (std::size_t i = 0; i < repos.size(); ++i) {
      threads.emplace_back([&, i] {
        if (model::Status s = store().Create(repos[i]); !s) errors[i] = s.error().message;
      });
    }
  }

  std::string path_ = testsupport::MakeTempDir() + "/group.db";
  std::unique_ptr<SqliteDatabase> db_ = OpenSqlite(path_);
  RepoStore& store() { return db_->Repos(); }
};

TEST_F(GroupCommitTest, ConcurrentCreatesAreAllDurableInFewerCommits) {
  constexpr int kThreads = 32;
  constexpr int kPerThread = 40;
  const std::uint32_t before = commitCounter(path_);
  std::vector<std::vector<Repo>> created(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Repo r = newRepo("https://example.com/" + std::to_string(t) + "/" + std::to_string(i));
        if (model::Status s = store().Create(r); !s) {
          errors[t] = s.error().message;
          return;
        }
        created[t].push_back(r);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& e : errors) ASSERT_EQ(e, "");

  Reopen();
  std::set<std::int64_t> ids;
  for (const std::vector<Repo>& list : created) {
    for (const Repo& r : list) {
      EXPECT_TRUE(ids.insert(r.id).second) << "id " << r.id << " handed out twice";
      model::Result<Repo> got = store().Get(r.id);
      ASSERT_OK(got);
      EXPECT_EQ(*got, r);
    }
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(store().ListByStatus("need_to_deploy")->size(), ids.size());
  EXPECT_LT(commitCounter(path_) - before, ids.size());  // rows shared commits
}

// The gate alone: a waiting commit holds back new readers but not a thread that reads already
// (the commit waits for that very thread), the readers it held back go in after it, and a
// commit kept out past its timeout gives up and lets them in.
TEST(CommitGateTest, WaitingCommitHoldsBackNewReadersOnly) {
  detail::CommitGate gate;
  auto otherThreadReads = [&](std::chrono::milliseconds timeout) {
    bool got = false;
    std::thread([&] {
      got = gate.LockSharedFor(timeout);
      if (got) gate.UnlockShared();
    }).join();
    return got;
  };
  ASSERT_TRUE(gate.LockSharedFor(0ms));
  EXPECT_FALSE(gate.LockExclusiveFor(50ms));  // kept out by the reader: gives up
  EXPECT_TRUE(otherThreadReads(0ms));         // and holds nobody back any more

  std::atomic<bool> committed{false};
  std::thread writer([&] {
    EXPECT_TRUE(gate.LockExclusiveFor(20s));
    committed = true;
    gate.UnlockExclusive();
  });
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return !otherThreadReads(0ms); }, 20s));  // the commit waits
  ASSERT_TRUE(gate.LockSharedFor(0ms));  // nested read of the thread it waits for
  gate.UnlockShared();
  bool reader_saw_commit = false;
  std::thread reader([&] {
    EXPECT_TRUE(gate.LockSharedFor(20s));
    reader_saw_commit = committed;
    gate.UnlockShared();
  });
  EXPECT_FALSE(committed);
  gate.UnlockShared();
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_saw_commit);
}

// Readers of this process meet its own commits all the time under a steady write load; they
// must wait for each commit rather than fail, and the commits must not wait for ever on the
// readers either. Long enough that a reader shut out by commits would hit its busy timeout.
TEST_F(GroupCommitTest, ReadersAndWritersUnderSteadyLoadSeeNoErrors) {
  constexpr int kWriters = 16;
  constexpr int kReaders = 24;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::atomic<std::int64_t> last_id{0};  // the highest id whose Create has been answered
  std::atomic<int> creates{0}, reads{0}, errors{0};
  std::mutex mu;
  std::string first_error;
  auto fail = [&](const std::string& message) {
    std::lock_guard lock(mu);
    if (errors++ == 0) first_error = message;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        Repo r = newRepo("w" + std::to_string(t) + "-" + std::to_string(i));
        if (model::Status s = store().Create(r); !s) {
          fail(s.error().message);
          continue;
        }
        ++creates;
        std::int64_t seen = last_id.load();
        while (seen < r.id && !last_id.compare_exchange_weak(seen, r.id)) {
        }
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        if (i % 5 == 0) {
          if (auto listed = store().ListByStatus("need_to_deploy"); !listed) {
            fail(listed.error().message);
          }
        } else if (const std::int64_t id = last_id.load(); id > 0) {
          // Every answered Create is committed, so its row (and every earlier one) is there.
          if (model::Result<Repo> got = store().Get(1 + i % id); !got) fail(got.error().message);
        }
        ++reads;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0) << first_error;
  EXPECT_GT(creates.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(store().ListByStatus("need_to_deploy")->size(), static_cast<std::size_t>(creates));
}

// Records near the size limit of a request, some of them undone by their savepoints: a group of
// them outgrows SQLite's page cache in the middle of its transaction. The writer must not take the
// file's exclusive lock there, where this process's readers (holding the commit gate while they
// step) would meet it and the commit would then wait for them: every reader and writer would fail
// after the busy timeout.
TEST_F(GroupCommitTest, LargeRecordsUnderConcurrentReadsSeeNoErrors) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 6;
  constexpr int kReaders = 4;
  constexpr std::size_t kBig = 1 << 20;
  std::atomic<std::int64_t> last_id{0};
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> errors{0};
  std::mutex mu;
  std::string first_error;
  auto fail = [&](const std::string& message) {
    std::lock_guard lock(mu);
    if (errors++ == 0) first_error = message;
  };
  std::vector<std::vector<Repo>> created(kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // A failure ends the run at once: each one costs a busy timeout.
      for (int i = 0; i < kPerWriter && errors.load() == 0; ++i) {
        Repo r = newRepo("big-" + std::to_string(t) + "-" + std::to_string(i));
        r.user_id = std::string(kBig, static_cast<char>('a' + (t + i) % 26));
        if (model::Status s = store().Create(r); !s) {
          fail(s.error().message);
          break;
        }
        // A big row written and then undone within the group: its second row takes an id in
        // use, so the statement and its savepoint are rolled back after pages have changed.
        const Arg undone[] = {std::string_view(r.user_id), r.id};
        model::Result<ExecResult> dup = db_->Exec(
            "INSERT INTO repos (id, repo_url, status, user_id, type, created_at, updated_at) "
            "VALUES (NULL, 'undone', 's', ?, 't', 'x', 'x'), (?, 'dup', 's', 'u', 't', 'x', 'x')",
            undone);
        if (dup || dup.error().message != "UNIQUE constraint failed: repos.id") {
          fail(dup ? "duplicate id inserted" : dup.error().message);
          break;
        }
        // Rewrites the record's big text: the old pages go to the journal as well.
        r.status = "deploying";
        r.last_error = std::string(kBig / 2, 'e');
        if (model::Status s = store().Update(r); !s) {
          fail(s.error().message);
          break;
        }
        created[t].push_back(r);
        std::int64_t seen = last_id.load();
        while (seen < r.id && !last_id.compare_exchange_weak(seen, r.id)) {
        }
      }
      --writers_left;
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; writers_left.load() > 0 && errors.load() == 0; ++i) {
        if ((i + t) % 2 == 0) {
          if (auto listed = store().ListByStatus("err"); !listed) fail(listed.error().message);
        } else if (const std::int64_t id = last_id.load(); id > 0) {
          if (model::Result<Repo> got = store().Get(1 + i % id); !got) fail(got.error().message);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(errors.load(), 0) << first_error;

  Reopen();
  std::size_t rows = 0;
  for (const std::vector<Repo>& list : created) {
    for (const Repo& r : list) {
      model::Result<Repo> got = store().Get(r.id);
      ASSERT_OK(got);
      EXPECT_EQ(*got, r) << r.repo_url;
      ++rows;
    }
  }
  EXPECT_EQ(rows, std::size_t{kWriters * kPerWriter});
  EXPECT_EQ(store().ListByStatus("deploying")->size(), rows);
  EXPECT_EQ(store().ListByStatus("s")->size(), 0u);  // nothing of the undone inserts
}

// The writer keeps a group's changed pages in memory until its commit, so a group stops taking
// statements at its byte bound: twelve records of 1 MiB queued at once need several commits,
// and every one of them is there afterwards.
TEST_F(GroupCommitTest, LargeWritesWaitingTogetherSplitIntoBoundedGroups) {
  constexpr int kCallers = 12;
  constexpr std::size_t kBig = 1 << 20;
  static_assert(detail::GroupWriter::kMaxGroupBytes / kBig < kCallers / 2);
  const std::uint32_t before = commitCounter(path_);
  ForeignLock lock(path_);
  std::vector<Repo> repos(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    repos[i] = newRepo("bounded-" + std::to_string(i));
    repos[i].user_id = std::string(kBig, static_cast<char>('a' + i));
  }
  CreateOnThreads(repos, errors, threads);
  ASSERT_TRUE(testsupport::WaitFor([&] { return db_->PendingWrites() == kCallers; }, 20s));
  lock.Release();
  for (std::thread& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  // At most kMaxGroupBytes / kBig of them fit in one group.
  const std::uint32_t per_group = detail::GroupWriter::kMaxGroupBytes / kBig;
  EXPECT_GE(commitCounter(path_) - before, (kCallers + per_group - 1) / per_group);

  Reopen();
  for (const Repo& r : repos) {
    model::Result<Repo> got = store().Get(r.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, r) << r.repo_url;
  }
}

// Every call below is queued while another connection holds the lock, so that all of them run
// in one group once it is let go.
TEST_F(GroupCommitTest, FailingStatementFailsOnlyItsCaller) {
  ASSERT_TRUE(db_->ExecBatch("CREATE UNIQUE INDEX repos_url_unique ON repos (repo_url)"));
  Repo taken = newRepo("taken");
  ASSERT_TRUE(store().Create(taken));
  const std::string now = "2024-03-05 13:07:09+00:00";
  const std::string insert =
      "INSERT %s INTO repos (repo_url, status, user_id, type, created_at, updated_at) VALUES ";
  auto row = [&](const char* url) {
    return std::string("('") + url + "', 's', 'u', 'nodejs', '" + now + "', '" + now + "')";
  };
  auto with = [&](const char* conflict) {
    std::string sql = insert;
    return sql.replace(sql.find("%s"), 2, conflict);
  };

  struct Case {
    std::string name;
    std::string sql;  // empty: a store Create of the URL "taken"
    std::string want;
  };
  const std::vector<Case> failing = {
      {"unique via the store", "",
       "failed to create repo: UNIQUE constraint failed: repos.repo_url"},
      {"not null via raw exec", "INSERT INTO repos (repo_url) VALUES ('n')",
       "NOT NULL constraint failed: repos.status"},
      // OR FAIL keeps the statement's first row unless its savepoint is rolled back.
      {"partial statement", with("OR FAIL") + row("partial") + ", " + row("taken"),
       "UNIQUE constraint failed: repos.repo_url"},
      // OR ROLLBACK ends the whole transaction; the other statements must run again.
      {"rollback of everything", with("OR ROLLBACK") + row("taken"),
       "UNIQUE constraint failed: repos.repo_url"},
      {"transaction control", "COMMIT", "not authorized"},
      {"syntax", "INSERT INTO", "incomplete input"},
  };
  constexpr int kGood = 12;

  const std::uint32_t before = commitCounter(path_);
  ForeignLock lock(path_);
  std::vector<std::string> got(failing.size());
  std::vector<Repo> good(kGood);
  std::vector<std::string> good_errors(kGood);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < failing.size(); ++i) {
    threads.emplace_back([&, i] {
      if (failing[i].sql.empty()) {
        Repo dup = newRepo("taken");
        model::Status s = store().Create(dup);
        got[i] = s ? "no error" : s.error().message;
        EXPECT_EQ(dup.id, 0);
        return;
      }
      model::Result<ExecResult> res = db_->Exec(failing[i].sql, {});
      got[i] = res ? "no error" : res.error().message;
    });
  }
  for (int i = 0; i < kGood; ++i) good[i] = newRepo("good-" + std::to_string(i));
  CreateOnThreads(good, good_errors, threads);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return db_->PendingWrites() == failing.size() + kGood; }, 20s));
  lock.Release();
  for (std::thread& th : threads) th.join();

  for (std::size_t i = 0; i < failing.size(); ++i)
    EXPECT_EQ(got[i], failing[i].want) << failing[i].name;
  for (const std::string& e : good_errors) EXPECT_EQ(e, "");
  // At most the group of the first caller, and one for all the rest.
  EXPECT_LE(commitCounter(path_) - before, 2u);

  Reopen();
  for (const Repo& r : good) {
    model::Result<Repo> row_back = store().Get(r.id);
    ASSERT_OK(row_back);
    EXPECT_EQ(*row_back, r);
  }
  EXPECT_EQ(store().ListByStatus("need_to_deploy")->size(), std::size_t{kGood + 1});
  EXPECT_EQ(store().ListByStatus("s")->size(), 0u);  // nothing of the failed raw inserts
}

TEST_F(GroupCommitTest, ForeignLockFailsEveryWaitingCallerAfterBusyTimeout) {
  constexpr int kCallers = 3;
  ForeignLock lock(path_);
  std::vector<std::string> errors(kCallers);
  std::vector<std::chrono::steady_clock::duration> waited(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      Repo r = newRepo("locked-" + std::to_string(i));
      const auto start = std::chrono::steady_clock::now();
      model::Status s = store().Create(r);
      waited[i] = std::chrono::steady_clock::now() - start;
      errors[i] = s ? "no error" : s.error().message;
    });
  }
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], "failed to create repo: database is locked");
    EXPECT_GE(waited[i], 4500ms);  // the busy timeout was waited for
  }
  lock.Release();
  Repo after = newRepo("after");
  ASSERT_TRUE(store().Create(after));
  Reopen();
  EXPECT_TRUE(store().Get(after.id));
  EXPECT_EQ(store().ListByStatus("need_to_deploy")->size(), 1u);
}

// A reader of another process lets the group's statements run but keeps its COMMIT waiting:
// the caller hears of the failed commit, and nothing of the group stays in the file.
TEST_F(GroupCommitTest, FailedCommitFailsTheGroupAndKeepsNothing) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM repos", nullptr, nullptr, nullptr),
            SQLITE_OK);
  Repo r = newRepo("uncommitted");
  const auto start = std::chrono::steady_clock::now();
  model::Status s = store().Create(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to create repo: database is locked");
  EXPECT_EQ(r.id, 0);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  Repo next = newRepo("next");
  ASSERT_TRUE(store().Create(next));  // the writer's connection is out of the failed transaction
  Reopen();
  model::Result<std::vector<Repo>> rows = store().ListByStatus("need_to_deploy");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().repo_url, "next");
}

TEST_F(GroupCommitTest, CloseLetsWaitingWritesFinishAndRefusesLaterOnes) {
  constexpr int kCallers = 8;
  ForeignLock lock(path_);
  std::vector<Repo> repos(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) repos[i] = newRepo("closing-" + std::to_string(i));
  CreateOnThreads(repos, errors, threads);
  ASSERT_TRUE(testsupport::WaitFor([&] { return db_->PendingWrites() == kCallers; }, 20s));
  std::thread closer([&] { db_->Close(); });
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return !db_->Prepare("SELECT 1"); }, 20s));  // Close has begun
  lock.Release();
  for (std::thread& th : threads) th.join();
  closer.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  Repo late = newRepo("late");
  EXPECT_EQ(store().Create(late).error().message, "failed to create repo: sql: database is closed");
  EXPECT_EQ(db_->PendingWrites(), 0u);

  Reopen();
  for (const Repo& r : repos) EXPECT_TRUE(store().Get(r.id)) << r.repo_url;
  EXPECT_EQ(store().ListByStatus("need_to_deploy")->size(), std::size_t{kCallers});
}

}  // namespace
}  // namespace korvane::db
