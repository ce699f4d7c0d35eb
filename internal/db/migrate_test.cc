#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "internal/logging/log.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;

// Each test runs in its own working directory with a "migrations" folder and collects the
// log lines written meanwhile.
class MigrateTest : public ::testing::Test {
 protected:
  MigrateTest()
      : dir_(testsupport::MakeTempDir()), cwd_(dir_), capture_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {
    fs::create_directory(dir_ + "/migrations");
  }

  void File(const std::string& name, const std::string& content) {
    testsupport::WriteFile(dir_ + "/migrations/" + name, content);
  }

  // The migration names logged, in order.
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const std::string& l : lines_) {
      const std::string marker = " Running migration: ";
      const std::size_t at = l.find(marker);
      EXPECT_NE(at, std::string::npos) << l;
      if (at != std::string::npos) {
        names.push_back(l.substr(at + marker.size(), l.size() - at - marker.size() - 1));
      }
    }
    return names;
  }

  // The result column of a one-row query.
  std::string Query(const std::string& sql) {
    model::Result<Statement> stmt = db_.Prepare(sql);
    if (!stmt) return "error: " + stmt.error().message;
    model::Result<bool> row = stmt->Step();
    if (!row || !*row) return "no row";
    model::Result<Value> v = stmt->Column(0);
    if (const auto* s = std::get_if<std::string>(&*v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&*v)) return std::to_string(*i);
    return "null";
  }

  std::string dir_;
  testsupport::ScopedChdir cwd_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  logging::Capture capture_;
  SqliteDatabase db_{"test.db"};  // relative to the working directory
};

TEST_F(MigrateTest, RunsOnlySqlFilesInByteOrder) {
  File("002_b.sql", "INSERT INTO log VALUES ('b');");
  File("001_a.sql", "INSERT INTO log VALUES ('a');");
  File("010_c.SQL", "INSERT INTO log VALUES ('C');");
  File("notes.txt", "not sql");
  File("a.sql.bak", "INSERT INTO log VALUES ('bak');");
  File("archive.tar.sql", "INSERT INTO log VALUES ('tar');");
  File("B.sql", "INSERT INTO log VALUES ('B');");
  File(".sql", "CREATE TABLE log (name TEXT); INSERT INTO log VALUES ('dot');");
  ASSERT_TRUE(Migrate(db_));
  const std::vector<std::string> want = {".sql", "001_a.sql", "002_b.sql", "B.sql",
                                         "archive.tar.sql"};
  EXPECT_EQ(Ran(), want);
  EXPECT_EQ(Query("SELECT group_concat(name, ',') FROM log"), "dot,a,b,B,tar");
}

TEST_F(MigrateTest, FailuresNameTheEntry) {
  struct Case {
    std::string name;
    std::string content;  // a directory when empty
    std::string error;
  };
  const Case cases[] = {
      {"x.sql", "", "failed to run migration x.sql: read migrations/x.sql: is a directory"},
      {"p.sql", "SELECT ?;",
       "failed to run migration p.sql: not enough args to execute query: want 1 got 0"},
      {"s.sql", "CREATE TABLE;", "failed to run migration s.sql: near \";\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/migrations");
    fs::create_directory(dir_ + "/migrations");
    File("000_ok.sql", "CREATE TABLE IF NOT EXISTS ok (x);");
    if (c.content.empty()) {
      fs::create_directory(dir_ + "/migrations/" + c.name);
    } else {
      File(c.name, c.content);
    }
    File("zzz.sql", "CREATE TABLE never (x);");
    model::Status s = Migrate(db_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.error);
    EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'ok'"), "1");
    EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'never'"), "0");
  }
}

// A directory given by the caller: its files are read from there and named as the directory
// was, less a leading "./".
TEST_F(MigrateTest, GivenDirectory) {
  fs::create_directory(dir_ + "/other");
  testsupport::WriteFile(dir_ + "/other/001_t.sql", "CREATE TABLE IF NOT EXISTS t (x);");
  fs::create_directory(dir_ + "/other/002_d.sql");   // unreadable as a file
  File("001_never.sql", "CREATE TABLE never (x);");  // ./migrations is not read
  struct Case {
    std::string dir, shown;
  };
  const Case cases[] = {
      {"other", "other/002_d.sql"},
      {"./other", "other/002_d.sql"},
      {"other/", "other/002_d.sql"},
      {dir_ + "/other", dir_ + "/other/002_d.sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    model::Status s = Migrate(db_, c.dir);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "failed to run migration 002_d.sql: read " + c.shown + ": is a directory");
  }
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'never'"), "0");
  EXPECT_EQ(Ran(), (std::vector<std::string>{"001_t.sql", "002_d.sql", "001_t.sql", "002_d.sql",
                                             "001_t.sql", "002_d.sql", "001_t.sql", "002_d.sql"}));
}

TEST_F(MigrateTest, UnreadableFileNamesThePath) {
  File("001_secret.sql", "SELECT 1;");
  ::chmod((dir_ + "/migrations/001_secret.sql").c_str(), 0);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  model::Status s = Migrate(db_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to run migration 001_secret.sql: open migrations/001_secret.sql: permission "
            "denied");
}

TEST_F(MigrateTest, SecondStatementFailingStopsTheFile) {
  File("001_three.sql",
       "CREATE TABLE first (x);\nINSERT INTO missing VALUES (1);\nCREATE TABLE third (x);\n");
  model::Status s = Migrate(db_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to run migration 001_three.sql: no such table: missing");
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'first'"), "1");
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE name = 'third'"), "0");
}

TEST_F(MigrateTest, CommentsEmptyFilesAndTextAfterNul) {
  File("001_comments.sql", "-- nothing here\n/* still nothing */\n;\n");
  File("002_empty.sql", "");
  File("003_nul.sql", std::string("CREATE TABLE kept (x);\0CREATE TABLE hidden (x);", 47));
  ASSERT_TRUE(Migrate(db_));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"001_comments.sql", "002_empty.sql", "003_nul.sql"}));
  EXPECT_EQ(Query("SELECT group_concat(name) FROM sqlite_master"), "kept");
}

TEST_F(MigrateTest, MissingDirectoryFails) {
  fs::remove_all(dir_ + "/migrations");
  model::Status s = Migrate(db_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to read migration directory: open ./migrations: no such file or directory");
  testsupport::WriteFile(dir_ + "/migrations", "a file");
  s = Migrate(db_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to read migration directory: open ./migrations: not a directory");
}

TEST_F(MigrateTest, NoSqlFilesOpensNoDatabase) {
  File("README", "docs");
  File("old.sql.bak", "CREATE TABLE t (x);");
  ASSERT_TRUE(Migrate(db_));
  EXPECT_TRUE(Ran().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/test.db"));
}

TEST_F(MigrateTest, ShippedSchemaIsRepeatable) {
  File("001_create_repos.sql",
       testsupport::ReadFile(testsupport::MigrationsDir() / "001_create_repos.sql"));
  const std::string schema_sql = "SELECT group_concat(sql, ';') FROM sqlite_master";
  ASSERT_TRUE(Migrate(db_));
  const std::string first = Query(schema_sql);
  EXPECT_NE(first.find("CREATE TABLE repos"), std::string::npos) << first;
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "2");
  ASSERT_TRUE(Migrate(db_));
  EXPECT_EQ(Query(schema_sql), first);
  EXPECT_EQ(Ran(), (std::vector<std::string>{"001_create_repos.sql", "001_create_repos.sql"}));

  // The columns the store relies on.
  const std::string cols = Query(
      "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, ', ') "
      "FROM pragma_table_info('repos')");
  EXPECT_EQ(cols,
            "id INTEGER 0 1, repo_url TEXT 1 0, status TEXT 1 0, user_id TEXT 1 0, type TEXT 1 0, "
            "image_tag TEXT 0 0, last_error TEXT 0 0, created_at DATETIME 1 0, "
            "updated_at DATETIME 1 0");

  File("002_plain.sql", "CREATE TABLE plain (x);");
  ASSERT_TRUE(Migrate(db_));
  model::Status s = Migrate(db_);  // an unconditional creation fails the next start
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to run migration 002_plain.sql: table plain already exists");
}

TEST_F(MigrateTest, DatabaseInMissingDirectory) {
  File("001_create_repos.sql",
       testsupport::ReadFile(testsupport::MigrationsDir() / "001_create_repos.sql"));
  File("002_more.sql", "SELECT 1;");
  SqliteDatabase db("no/such/dir/korvane.db");
  model::Status s = Migrate(db);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "failed to run migration 001_create_repos.sql: unable to open database file: no such "
            "file or directory");
  EXPECT_EQ(Ran(), (std::vector<std::string>{"001_create_repos.sql"}));
}

}  // namespace
}  // namespace korvane::db
