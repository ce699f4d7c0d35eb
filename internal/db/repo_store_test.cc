#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using model::Repo;
using model::Time;

class RepoStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string())); }

  // Runs raw SQL against the same file, for planting values the store would never write.
  void Exec(const std::string& sql) {
    model::Status s = db_->ExecBatch(sql);
    ASSERT_OK(s);
  }

  Repo Created(std::string user, std::string status = "need_to_deploy") {
    Repo r{.repo_url = "https://example.com/acme/app.git",
           .status = status,
           .user_id = user,
           .type = "nodejs"};
    model::Status s = store().Create(r);
    EXPECT_TRUE(s) << s.error().message;
    return r;
  }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<SqliteDatabase> db_ = OpenSqlite(dir_ + "/korvane.db");
  RepoStore& store() { return db_->Repos(); }
};

TEST_F(RepoStoreTest, StoredTextFormAndNulls) {
  testsupport::ScopedTZ tz("<+0530>-5:30");
  Repo r = Created("u");
  Statement stmt = *db_->Prepare(
      "SELECT typeof(image_tag), typeof(last_error), typeof(created_at), created_at = updated_at,"
      " created_at || '' FROM repos WHERE id = ?");
  ASSERT_TRUE(stmt.BindInt64(1, r.id));
  ASSERT_TRUE(*stmt.Step());
  EXPECT_EQ(std::get<std::string>(*stmt.Column(0)), "null");
  EXPECT_EQ(std::get<std::string>(*stmt.Column(1)), "null");
  EXPECT_EQ(std::get<std::string>(*stmt.Column(2)), "text");
  EXPECT_EQ(std::get<std::int64_t>(*stmt.Column(3)), 1);
  // An expression column has no declared type, so the stored text comes back as text.
  EXPECT_EQ(std::get<std::string>(*stmt.Column(4)), model::FormatStored(r.created_at));
  EXPECT_TRUE(std::get<std::string>(*stmt.Column(4)).ends_with("+05:30"));
}

TEST_F(RepoStoreTest, PlantedValuesReadThroughGet) {
  struct Case {
    std::string sql_value;     // planted into created_at
    std::optional<Time> want;  // empty: the read fails
    std::string error;         // the cause of a failed read
  };
  const std::string col = "sql: Scan error on column index 7, name \"created_at\": ";
  const Case cases[] = {
      {"'2024-03-05T13:07:09Z'", Time{1709644029, 0, 0}, ""},
      {"'2024-03-05 13:07'", Time{1709644020, 0, 0}, ""},
      {"'2024-03-05'", Time{1709596800, 0, 0}, ""},
      {"'2024-03-05 18:37:09.5+05:30'", Time{1709644029, 500'000'000, 19800}, ""},
      {"1700000000", Time{1700000000, 0, 0}, ""},
      {"1700000000000", Time{1700000000, 0, 0}, ""},
      {"'not a time'", Time{}, ""},
      {"NULL", std::nullopt, col + "cannot convert NULL to a time"},
      {"1.5", std::nullopt, col + "cannot convert float to a time"},
      {"x'0102'", std::nullopt, col + "cannot convert blob to a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql_value);
    // A table without NOT NULL, so that NULL can be planted.
    Exec(
        "DROP TABLE IF EXISTS repos;"
        "CREATE TABLE repos (id INTEGER PRIMARY KEY, repo_url TEXT, status TEXT, user_id TEXT,"
        " type TEXT, image_tag TEXT, last_error TEXT, created_at DATETIME, updated_at timestamp);"
        "INSERT INTO repos VALUES (1, 'u', 's', 'me', 't', NULL, 'e', " +
        c.sql_value + ", '2024-03-05 13:07:09+00:00');");
    model::Result<Repo> got = store().Get(1);
    auto listed = store().ListByUser("me");
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(got->created_at, *c.want);
      EXPECT_EQ(got->updated_at, (Time{1709644029, 0, 0}));
      EXPECT_EQ(got->last_error, "e");
      ASSERT_OK(listed);
      EXPECT_EQ(listed->size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "failed to get repo: " + c.error);
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message, "failed to scan repo row: " + c.error);
    }
  }
}

TEST_F(RepoStoreTest, ReadsFailOnUnfitSchema) {
  struct Case {
    std::string schema;
    std::string error;
  };
  const Case cases[] = {
      {"CREATE TABLE repos (id INTEGER PRIMARY KEY, repo_url TEXT, status TEXT, user_id TEXT,"
       " type TEXT, image_tag TEXT, last_error TEXT, created_at TEXT, updated_at TEXT);"
       "INSERT INTO repos VALUES (1, 'u', 's', 'me', 't', NULL, NULL,"
       " '2024-03-05 13:07:09+00:00', '2024-03-05 13:07:09+00:00');",
       "sql: Scan error on column index 7, name \"created_at\": cannot convert text to a time"},
      {"CREATE TABLE repos (id INTEGER PRIMARY KEY, repo_url TEXT, status TEXT, user_id TEXT,"
       " type TEXT, image_tag TEXT, last_error TEXT, created_at DATETIME(6), updated_at DATE);"
       "INSERT INTO repos VALUES (1, 'u', 's', 'me', 't', NULL, NULL, 1700000000, 1700000000);",
       "sql: Scan error on column index 7, name \"created_at\": cannot convert integer to a time"},
      {"CREATE TABLE repos (id INTEGER PRIMARY KEY, repo_url TEXT, status TEXT, user_id TEXT,"
       " type TEXT, image_tag TEXT, last_error TEXT, created_at DATE, updated_at DATE);"
       "INSERT INTO repos VALUES (1, NULL, 's', 'me', 't', NULL, NULL, '2024-03-05', "
       "'2024-03-05');",
       "sql: Scan error on column index 1, name \"repo_url\": cannot convert NULL to text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Exec("DROP TABLE IF EXISTS repos;" + c.schema);
    model::Result<Repo> got = store().Get(1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "failed to get repo: " + c.error);
    auto listed = store().ListByStatus("s");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "failed to scan repo row: " + c.error);
  }
}

// Another process changing the table under statements this one keeps: SQLite re-prepares a kept
// statement at its first step, and when that fails the listing failed as a query, exactly as
// it does with a fresh statement.
TEST_F(RepoStoreTest, ListingAfterAnotherConnectionChangesTheTable) {
  struct Case {
    const char* name;
    const char* change;
    const char* cause;
  };
  const Case cases[] = {
      {"dropped", "DROP TABLE repos", "no such table: repos"},
      {"renamed", "ALTER TABLE repos RENAME TO old_repos", "no such table: repos"},
      {"column dropped", "ALTER TABLE repos DROP COLUMN image_tag", "no such column: image_tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name + ".db";
    SqliteDatabase db(path);
    ASSERT_OK(Migrate(db, testsupport::MigrationsDir().string()));
    RepoStore& store = db.Repos();
    Repo r{.repo_url = "u", .status = "deployed", .user_id = "x", .type = "nodejs"};
    ASSERT_TRUE(store.Create(r));
    // Kept for reuse on the one idle connection.
    ASSERT_EQ(store.ListByStatus("deployed").value().size(), 1u);
    ASSERT_EQ(store.ListByUser("x").value().size(), 1u);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(other, c.change, nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(other);

    for (int round = 0; round < 2; ++round) {  // kept statement, then a fresh one
      auto by_status = store.ListByStatus("deployed");
      ASSERT_FALSE(by_status);
      EXPECT_EQ(by_status.error().message,
                std::string("failed to list repos by status: ") + c.cause);
      auto by_user = store.ListByUser("x");
      ASSERT_FALSE(by_user);
      EXPECT_EQ(by_user.error().message, std::string("failed to list repos by user: ") + c.cause);
    }
  }
}

// A first step failing for another reason than preparing stays a failure of the iteration.
TEST_F(RepoStoreTest, ListingMeetingAnotherProcesssLockFailsWhileIterating) {
  Created("x");
  ASSERT_EQ(store().ListByUser("x").value().size(), 1u);  // kept, the schema read
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/korvane.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto listed = store().ListByUser("x");  // waits out the busy timeout
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "error iterating repo rows: database is locked");
}

}  // namespace
}  // namespace korvane::db
