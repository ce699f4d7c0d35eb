#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store.h"
#include "tests/support/testsupport.h"

#define EXPECT_OK(expr)                                                           \
  do {                                                                            \
    auto&& result_ = (expr);                                                      \
    EXPECT_TRUE(result_.has_value())                                              \
        << #expr << ": " << (result_.has_value() ? "" : result_.error().message); \
  } while (0)

namespace korvane::db {
namespace {

struct SharedReadFixture : ::testing::Test {
  void SetUp() override {
    path = testsupport::MakeTempDir() + "/shared.db";
    db = OpenSqlite(path);
    ASSERT_OK(db->Migrate(testsupport::MigrationsDir().string()));
  }

  std::int64_t create(std::string url) {
    model::Repo repo{.repo_url = std::move(url),
                     .status = "need_to_deploy",
                     .user_id = "u<1>",
                     .type = "nodejs"};
    EXPECT_OK(db->Repos().Create(repo));
    return repo.id;
  }

  // Whether another connection could take the file's exclusive lock at once, that is
  // whether no read transaction holds it.
  bool fileFree() const {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    const int rc = sqlite3_exec(h, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    return rc == SQLITE_OK;
  }

  std::string path;
  std::unique_ptr<SqliteDatabase> db;
};

std::string describe(const model::Result<model::Repo>& r) {
  if (!r) return "error: " + r.error().message;
  return model::ToJSON(*r);
}

// The reads of one scope get what each would get alone: records, a missing one, a row that
// does not scan, in any order.
TEST_F(SharedReadFixture, EachReadKeepsItsOwnResultAndError) {
  const std::int64_t a = create("https://h/a.git");
  const std::int64_t b = create("https://h/b\"\\\n\xff.git");
  ASSERT_OK(db->ExecBatch(
      "INSERT INTO repos (id, repo_url, status, user_id, type, created_at, updated_at) "
      "VALUES (77, 'https://h/c.git', 'deployed', 'u', 'go', X'00', "
      "'2024-01-02 03:04:05+00:00')"));
  const std::vector<std::int64_t> ids = {a, 999, 77, b, a, 77, 999, b};
  std::vector<std::string> alone;
  for (std::int64_t id : ids) alone.push_back(describe(db->Repos().Get(id)));
  EXPECT_EQ(alone[1], "error: failed to get repo: sql: no rows in result set");
  EXPECT_EQ(alone[2],
            "error: failed to get repo: sql: Scan error on column index 7, name \"created_at\": "
            "cannot convert blob to a time");

  std::vector<std::string> shared;
  {
    std::unique_ptr<RepoStore::SharedReads> scope = db->Repos().ShareReads();
    ASSERT_NE(scope, nullptr);
    for (std::int64_t id : ids) shared.push_back(describe(db->Repos().Get(id)));
  }
  EXPECT_EQ(shared, alone);
  EXPECT_TRUE(fileFree());
}

// One read transaction spans the reads of a scope: begun at the first read, not at the
// scope's start, ended before any other call of the database on that thread, and at the end.
TEST_F(SharedReadFixture, OneTransactionFromTheFirstReadToTheNextOtherCall) {
  const std::int64_t a = create("https://h/a.git");
  std::unique_ptr<RepoStore::SharedReads> scope = db->Repos().ShareReads();
  EXPECT_TRUE(fileFree());  // nothing begun yet
  // A record written by another thread after the scope began but before its first read.
  const std::int64_t b =
      std::async(std::launch::async, [&] { return create("https://h/b.git"); }).get();
  ASSERT_OK(db->Repos().Get(a));
  EXPECT_FALSE(fileFree());  // the transaction holds its read lock between the reads
  ASSERT_OK(db->Repos().Get(b));
  EXPECT_FALSE(fileFree());
  // A write on the same thread ends the transaction first, so it never waits for it.
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t c = create("https://h/c.git");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(fileFree());
  // The next read begins a new transaction, which sees that write.
  model::Result<model::Repo> read_c = db->Repos().Get(c);
  ASSERT_OK(read_c);
  EXPECT_EQ(read_c->repo_url, "https://h/c.git");
  EXPECT_FALSE(fileFree());
  scope.reset();
  EXPECT_TRUE(fileFree());
}

// A point read outside a scope, or on another database than the scope's, reads alone.
TEST_F(SharedReadFixture, ReadsOutsideTheScopeGoAlone) {
  const std::int64_t a = create("https://h/a.git");
  const std::string other_path = testsupport::MakeTempDir() + "/other.db";
  std::unique_ptr<SqliteDatabase> other = OpenSqlite(other_path);
  ASSERT_OK(other->Migrate(testsupport::MigrationsDir().string()));
  std::unique_ptr<RepoStore::SharedReads> scope = other->Repos().ShareReads();
  ASSERT_OK(db->Repos().Get(a));
  EXPECT_TRUE(fileFree());
  std::async(std::launch::async, [&] { EXPECT_OK(db->Repos().Get(a)); }).get();
  EXPECT_TRUE(fileFree());
}

// A kept statement whose table changed under it reads the new declared types.
TEST_F(SharedReadFixture, DeclaredTypesFollowASchemaChange) {
  ASSERT_OK(
      db->ExecBatch("CREATE TABLE t (v DATETIME); INSERT INTO t VALUES ('2024-01-02 "
                    "03:04:05+00:00')"));
  auto read = [&]() -> Value {
    model::Result<Statement> stmt = db->Prepare("SELECT v FROM t");
    EXPECT_OK(stmt);
    model::Result<bool> row = stmt->Step();
    EXPECT_TRUE(row && *row);
    model::Result<Value> v = stmt->Column(0);
    EXPECT_OK(v);
    return v ? *v : Value{};
  };
  EXPECT_TRUE(std::holds_alternative<model::Time>(read()));
  EXPECT_TRUE(std::holds_alternative<model::Time>(read()));  // the kept statement
  ASSERT_OK(
      db->ExecBatch("DROP TABLE t; CREATE TABLE t (v TEXT); INSERT INTO t VALUES "
                    "('2024-01-02 03:04:05+00:00')"));
  EXPECT_EQ(read(), Value(std::string("2024-01-02 03:04:05+00:00")));
  ASSERT_OK(
      db->ExecBatch("DROP TABLE t; CREATE TABLE t (v TimeStamp); INSERT INTO t VALUES "
                    "('2024-01-02 03:04:05+00:00')"));
  EXPECT_TRUE(std::holds_alternative<model::Time>(read()));
}

// Writes whose two statements are one text, and more texts than the cache keeps, still run
// and are kept apart.
TEST_F(SharedReadFixture, WritesBeyondTheStatementCache) {
  ASSERT_OK(db->ExecBatch("CREATE TABLE w (n INTEGER)"));
  for (int i = 0; i < 40; ++i) {
    const std::string sql = "INSERT INTO w VALUES (" + std::to_string(i) + ")";
    ASSERT_OK(db->ExecThen(sql, {}, sql, {}));
  }
  const Arg one[] = {std::int64_t{1000}};
  ASSERT_OK(db->ExecThen("INSERT INTO w VALUES (?)", one, "INSERT INTO w VALUES (?)", one));
  model::Result<Statement> stmt = db->Prepare("SELECT COUNT(*), SUM(n) FROM w");
  ASSERT_OK(stmt);
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(*stmt->Column(0), Value(std::int64_t{82}));
  EXPECT_EQ(*stmt->Column(1), Value(std::int64_t{2 * (39 * 40 / 2) + 2000}));
}

// SQLite's memory statistics are off in a process that opened a database first.
TEST(SqliteProcessTest, MemoryStatisticsAreOff) {
  std::unique_ptr<SqliteDatabase> db = OpenSqlite(testsupport::MakeTempDir() + "/m.db");
  model::Result<Statement> stmt = db->Prepare("SELECT 1");
  ASSERT_OK(stmt);
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

}  // namespace
}  // namespace korvane::db
