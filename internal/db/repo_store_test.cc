#include "internal/db/repo_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "internal/db/sqlite.h"
#include "internal/db/statement.h"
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
    model::Status s = store_.Create(r);
    EXPECT_TRUE(s) << s.error().message;
    return r;
  }

  std::string dir_ = testsupport::MakeTempDir();
  std::unique_ptr<Database> db_ = std::make_unique<Database>(dir_ + "/korvane.db");
  RepoStore store_ = NewRepoStore(*db_);
};

TEST_F(RepoStoreTest, RoundTripInEachZone) {
  struct Case {
    const char* tz;
    std::int32_t offset;
  };
  const Case cases[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-0330>3:30", -12600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testsupport::ScopedTZ tz(c.tz);
    const std::string user = std::string("user-") + c.tz;

    Repo fresh{.repo_url = "", .status = "need_to_deploy", .user_id = user, .type = ""};
    ASSERT_TRUE(store_.Create(fresh));
    EXPECT_NE(fresh.id, 0);
    EXPECT_EQ(fresh.created_at, fresh.updated_at);
    EXPECT_EQ(fresh.created_at.offset_seconds, c.offset);

    model::Result<Repo> got = store_.Get(fresh.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, fresh);  // same instants to the nanosecond, same offset, empty texts kept
    EXPECT_FALSE(got->image_tag.has_value());
    EXPECT_FALSE(got->last_error.has_value());

    Repo changed = *got;
    changed.status = "deployed";
    changed.image_tag = "korvane/app-1:latest";
    changed.last_error = "";  // present and empty, distinct from absent
    changed.repo_url = "https://example.com/other.git";
    ASSERT_TRUE(store_.Update(changed));
    EXPECT_EQ(changed.created_at, fresh.created_at);
    EXPECT_NE(changed.updated_at, fresh.updated_at);

    got = store_.Get(fresh.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, changed);
    ASSERT_TRUE(got->last_error.has_value());
    EXPECT_EQ(*got->last_error, "");

    auto by_user = store_.ListByUser(user);
    ASSERT_OK(by_user);
    ASSERT_EQ(by_user->size(), 1u);
    EXPECT_EQ((*by_user)[0], changed);
    auto by_status = store_.ListByStatus("deployed");
    ASSERT_TRUE(by_status);
    EXPECT_NE(std::find(by_status->begin(), by_status->end(), changed), by_status->end());
  }
}

TEST_F(RepoStoreTest, StoredTimesKeepInstantAndOffset) {
  constexpr std::int64_t kBase = 1709644029;  // 2024-03-05 13:07:09 UTC
  const Repo base = Created("u");
  const Time times[] = {
      {kBase, 0, 0},
      {kBase, 250'000'000, 0},
      {kBase, 1, 19800},
      {kBase, 0, 19800},
      {kBase, 500'000'000, -10800},
      {kBase, 999'999'999, -12600},
      Time{},  // the zero time
  };
  for (const Time& t : times) {
    const std::string stored = model::FormatStored(t);
    SCOPED_TRACE(stored);
    Exec("UPDATE repos SET created_at = '" + stored + "', updated_at = '" + stored +
         "' WHERE id = " + std::to_string(base.id));
    model::Result<Repo> got = store_.Get(base.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->created_at, t);
    EXPECT_EQ(got->updated_at, t);
  }
}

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

TEST_F(RepoStoreTest, ListsNewestFirstAndEmpty) {
  testsupport::ScopedTZ tz("<-0300>3");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Created(i % 2 ? "alice" : "bob", "err").id);
  Created("carol", "deployed");

  auto errs = store_.ListByStatus("err");
  ASSERT_OK(errs);
  std::vector<std::int64_t> got;
  for (const Repo& r : *errs) got.push_back(r.id);
  EXPECT_EQ(got, (std::vector<std::int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));

  auto bob = store_.ListByUser("bob");
  ASSERT_TRUE(bob);
  got.clear();
  for (const Repo& r : *bob) got.push_back(r.id);
  EXPECT_EQ(got, (std::vector<std::int64_t>{ids[4], ids[2], ids[0]}));

  for (const auto& list : {store_.ListByStatus("deleted"), store_.ListByUser("nobody"),
                           store_.ListByStatus("ERR"), store_.ListByUser("")}) {
    ASSERT_OK(list);
    EXPECT_TRUE(list->empty());
  }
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
    model::Result<Repo> got = store_.Get(1);
    auto listed = store_.ListByUser("me");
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
    model::Result<Repo> got = store_.Get(1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "failed to get repo: " + c.error);
    auto listed = store_.ListByStatus("s");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "failed to scan repo row: " + c.error);
  }
}

TEST_F(RepoStoreTest, TextsKeepEveryByte) {
  const std::string texts[] = {
      "it's \"quoted\"; DROP TABLE repos; --",
      std::string("nul\0inside\0", 11),
      "\xff\xfe invalid \xc3\x28 utf-8 \x80",
      std::string(1 << 20, 'x') + "end",
      "caf\xc3\xa9 \xe2\x80\xa8",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Repo r{.repo_url = text,
           .status = text,
           .user_id = text,
           .type = text,
           .image_tag = text,
           .last_error = text};
    ASSERT_TRUE(store_.Create(r));
    model::Result<Repo> got = store_.Get(r.id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, r);
    auto listed = store_.ListByUser(text);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], r);
  }
  // The table survived the quoted text and holds each value as text of its full length.
  Statement stmt = *db_->Prepare(
      "SELECT count(*) FROM repos WHERE typeof(repo_url) = 'text' AND length(CAST(repo_url AS "
      "BLOB)) = length(CAST(last_error AS BLOB))");
  ASSERT_TRUE(*stmt.Step());
  EXPECT_EQ(std::get<std::int64_t>(*stmt.Column(0)), 5);
}

TEST_F(RepoStoreTest, MissingIdsAndMissingTable) {
  model::Result<Repo> got = store_.Get(42);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "failed to get repo: sql: no rows in result set");

  Repo ghost{.id = 42, .status = "deployed"};
  ASSERT_TRUE(ghost.updated_at.IsZero());
  model::Status s = store_.Update(ghost);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "no rows affected, repo not found");
  EXPECT_FALSE(ghost.updated_at.IsZero());  // stamped before the write

  Exec("DROP TABLE repos");
  Repo r{.user_id = "u"};
  s = store_.Create(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to create repo: no such table: repos");
  EXPECT_EQ(r.id, 0);  // left unchanged on failure
  EXPECT_TRUE(r.created_at.IsZero());
  EXPECT_EQ(store_.Update(ghost).error().message, "failed to update repo: no such table: repos");
  EXPECT_EQ(store_.Get(1).error().message, "failed to get repo: no such table: repos");
  EXPECT_EQ(store_.ListByStatus("x").error().message,
            "failed to list repos by status: no such table: repos");
  EXPECT_EQ(store_.ListByUser("x").error().message,
            "failed to list repos by user: no such table: repos");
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
    Database db(path);
    ASSERT_OK(Migrate(db, testsupport::MigrationsDir().string()));
    RepoStore store(db);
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
  ASSERT_EQ(store_.ListByUser("x").value().size(), 1u);  // kept, the schema read
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/korvane.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto listed = store_.ListByUser("x");  // waits out the busy timeout
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "error iterating repo rows: database is locked");
}

}  // namespace
}  // namespace korvane::db
