/*
 * Exercises the SQLite database layer against real files, each test in a fresh temporary
 * directory. Statements run either through Prepare and Step, which lease a connection for as long
 * as the Statement lives, or through Exec and ExecBatch, which take no statement handle from the
 * caller. The first tests cover opening, closing, value conversion and batch splitting. The last
 * two migrate the schema and then go through the repo store, first with many threads sharing one
 * database object, then against a lock held by a separate SQLite connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  // Any stat failure, not just a missing file, counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

TEST(DatabaseTest, OpensLazilyWithExactSettings) {
  const std::string path = testsupport::MakeTempDir() + "/lazy.db";
  SqliteDatabase db(path);
  EXPECT_FALSE(exists(path));  // nothing touched before the first statement
  struct Case {
    const char* pragma;
    Value want;
  };
  const Case cases[] = {
      {"PRAGMA busy_timeout", std::int64_t{5000}},
      {"PRAGMA locking_mode", std::string("normal")},
      {"PRAGMA synchronous", std::int64_t{1}},         // NORMAL
      {"PRAGMA journal_mode", std::string("delete")},  // SQLite's default, untouched
      {"PRAGMA foreign_keys", std::int64_t{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pragma);
    model::Result<Statement> stmt = db.Prepare(c.pragma);
    ASSERT_OK(stmt);
    model::Result<bool> row = stmt->Step();
    // Two checks in one: the step succeeded, and it produced a row, without which Column(0) would
    // have nothing to read.
    ASSERT_TRUE(row && *row);
    // Variant equality compares the held type as well as the value, so the text "5000" would not
    // match the integer 5000.
    EXPECT_EQ(*stmt->Column(0), c.want);
  }
  EXPECT_TRUE(exists(path));
}

TEST(DatabaseTest, OpenFailureNamesTheOSError) {
  // SQLite creates a missing database file but not missing parent directories. The constructor
  // does not open anything, so the failure first shows in Prepare, and again in ExecBatch.
  SqliteDatabase db(testsupport::MakeTempDir() + "/missing/dir/x.db");
  model::Result<Statement> stmt = db.Prepare("SELECT 1");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message, "unable to open database file: no such file or directory");
  model::Status batch = db.ExecBatch("SELECT 1");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "unable to open database file: no such file or directory");
}

TEST(DatabaseTest, CloseIsIdempotentAndFinal) {
  const std::string dir = testsupport::MakeTempDir();
  SqliteDatabase db(dir + "/c.db");
  ASSERT_TRUE(db.ExecBatch("CREATE TABLE t (x)"));
  {
    // The inner scope makes this lease end after Close but before the checks below, so the
    // connection is given back to a database that is already closed.
    model::Result<Statement> held = db.Prepare("SELECT x FROM t");  // leased across Close
    ASSERT_TRUE(held);
    db.Close();
    db.Close();
    // Only success is checked here: the table is empty, so the step's value is false, meaning no
    // row.
    ASSERT_TRUE(held->Step());  // a leased connection stays usable until given back
  }
  model::Result<Statement> stmt = db.Prepare("SELECT 1");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message, "sql: database is closed");
  EXPECT_EQ(db.ExecBatch("SELECT 1").error().message, "sql: database is closed");
}

TEST(DatabaseTest, BindsAndReadsByStorageClass) {
  SqliteDatabase db(testsupport::MakeTempDir() + "/b.db");
  ASSERT_TRUE(
      db.ExecBatch("CREATE TABLE t (a, b TEXT, c DateTime, d TIMESTAMP, e DATE,"
                   " f DATETIME2, g INTEGER)"));
  // The explicit length keeps the embedded NUL; built from the pointer alone, the string would end
  // after "a".
  const std::string nul("a\0b", 3);
  const Arg args[] = {
      std::monostate{},         std::string_view(""),     std::string_view("2024-03-05"),
      std::int64_t{1700000000}, std::string_view("junk"), std::string_view("2024-03-05"),
      std::string_view(nul)};
  model::Result<ExecResult> res = db.Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", args);
  ASSERT_OK(res);
  EXPECT_EQ(res->last_insert_id, 1);
  EXPECT_EQ(res->rows_affected, 1);

  // The last two columns are expressions with no declared type, so they show a plain double and a
  // blob next to the declared columns.
  model::Result<Statement> stmt = db.Prepare("SELECT a, b, c, d, e, f, g, 2.5, x'00ff' FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->Step());
  const Value want[] = {
      std::monostate{},
      std::string(""),  // empty text is not NULL
      model::Time{1709596800, 0, 0},
      model::Time{1700000000, 0, 0},
      model::Time{},              // unreadable text in a time column: the zero time
      std::string("2024-03-05"),  // DATETIME2 is not a time type
      nul,
      2.5,
      Blob{std::string("\0\xff", 2)},
  };
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*stmt->Column(i), want[i]);
  }
  // Running to the end also gives up the statement's shared hold on the commit gate, although stmt
  // stays in scope during the Exec below.
  EXPECT_FALSE(*stmt->Step());

  // Binding past the last parameter fails with SQLite's message.
  const Arg extra[] = {std::int64_t{1}, std::int64_t{2}};
  EXPECT_EQ(db.Exec("DELETE FROM t WHERE a = ?", extra).error().message,
            "column index out of range");
}

TEST(DatabaseTest, BatchRunsStatementsOneByOne) {
  SqliteDatabase db(testsupport::MakeTempDir() + "/batch.db");
  ASSERT_TRUE(
      db.ExecBatch("  ; ;\n-- note\nCREATE TABLE t (x); /* c */ ;;"
                   "INSERT INTO t VALUES (1); SELECT * FROM t; INSERT INTO t VALUES (2)"));
  // A batch is not atomic: 3 is stored before the failing statement and stays, while 4 is never
  // reached.
  model::Status s = db.ExecBatch(
      "INSERT INTO t VALUES (3); INSERT INTO nope VALUES (1); "
      "INSERT INTO t VALUES (4)");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "no such table: nope");
  // The bare ? is parameter 1 and ?2 is parameter 2, hence "want 2". The failure again leaves the
  // earlier insert of 5 in place and stops before 9.
  s = db.ExecBatch("INSERT INTO t VALUES (5); SELECT ?, ?2; INSERT INTO t VALUES (9)");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "not enough args to execute query: want 2 got 0");
  // The length 51 is two statements of 25 bytes plus the NUL between them. The batch succeeds but
  // ends at the NUL, so 6 is stored and 7 is not.
  ASSERT_TRUE(
      db.ExecBatch(std::string("INSERT INTO t VALUES (6);\0INSERT INTO t VALUES (7);", 51)));
  // The syntax error is found while preparing, before anything runs, so 8 is not stored.
  EXPECT_EQ(db.ExecBatch("INSERT INTO t VALUES (8) garbage").error().message,
            "near \"garbage\": syntax error");
  for (const char* empty : {"", "   \n\t", "-- only\n/* comments */", ";"}) {
    EXPECT_TRUE(db.ExecBatch(empty)) << empty;
  }

  // The surviving rows sum up every case above: 4, 7, 8 and 9 must be missing.
  model::Result<Statement> stmt = db.Prepare("SELECT group_concat(x, ',') FROM t");
  ASSERT_TRUE(stmt && *stmt->Step());
  EXPECT_EQ(std::get<std::string>(*stmt->Column(0)), "1,2,3,5,6");
}

TEST(DatabaseTest, ConcurrentWritersNeverSeeLocked) {
  const std::string dir = testsupport::MakeTempDir();
  SqliteDatabase db(dir + "/conc.db");
  ASSERT_OK(Migrate(db, testsupport::MigrationsDir().string()));
  RepoStore& store = db.Repos();
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& message) {
        // Only one thread can see the counter at 0, so first_error is written once and later
        // failures are merely counted.
        if (failures++ == 0) {
          std::lock_guard lock(mu);
          first_error = message;
        }
      };
      for (int i = 0; i < kPerThread; ++i) {
        // Each row has its own user_id and type pair, such as "user-3" with "42". The id is left
        // unset, so the Get below relies on Create having filled it in.
        model::Repo r{.repo_url = "u",
                      .status = "need_to_deploy",
                      .user_id = "user-" + std::to_string(t),
                      .type = std::to_string(i)};
        if (model::Status s = store.Create(r); !s) {
          fail(s.error().message);
          // Without a created row, the update and read would only add follow-on failures.
          continue;
        }
        r.status = "deployed";
        if (model::Status s = store.Update(r); !s) fail(s.error().message);
        if (model::Result<model::Repo> got = store.Get(r.id); !got) fail(got.error().message);
        // Every tenth round adds a query over many rows, 10 per thread, so longer reads overlap
        // with the other threads' commits.
        if (i % 10 == 0) {
          if (auto l = store.ListByStatus("need_to_deploy"); !l) fail(l.error().message);
        }
      }
    });
  }
  // Joining first makes it fine to read first_error without the mutex.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  // Beyond the absence of errors, this shows no write was lost: each user must have all 100 rows,
  // each carrying its update.
  for (int t = 0; t < kThreads; ++t) {
    auto listed = store.ListByUser("user-" + std::to_string(t));
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), static_cast<std::size_t>(kPerThread));
    for (const model::Repo& r : *listed) EXPECT_EQ(r.status, "deployed");
  }
}

TEST(DatabaseTest, ForeignLockFailsAfterBusyTimeout) {
  const std::string path = testsupport::MakeTempDir() + "/locked.db";
  SqliteDatabase db(path);
  // Migration writes to the file, so it has to finish before the exclusive lock is taken.
  ASSERT_OK(Migrate(db, testsupport::MigrationsDir().string()));
  RepoStore& store = db.Repos();

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // This connection bypasses the process's own write lock and commit gate, so it stands in for
  // another process. It has no busy timeout, so BEGIN EXCLUSIVE would fail at once if the
  // migration had left a lock behind.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  model::Repo r{.user_id = "u"};
  const auto start = std::chrono::steady_clock::now();
  model::Status s = store.Create(r);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to create repo: database is locked");
  EXPECT_TRUE(s.error().Is(model::ErrorKind::kUnavailable));  // another process holds the file
  // The bound sits 500 ms under the 5000 ms timeout to leave room for timing differences.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));         // the busy timeout was waited for

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(store.Create(r));  // usable again once the lock is gone
}

}  // namespace
}  // namespace korvane::db
