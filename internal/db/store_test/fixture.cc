/*
 * Builds and tears down the database under each store case and holds what differs between the two
 * engines. SetUp opens the backend named by the test parameter and migrates it, the cases then
 * work through db_, and TearDown closes it. The parameter also decides the concrete type behind
 * db_, so each downcast here must stay behind a check of GetParam. The checks read the tables with
 * plain SQL instead of the stores, so a store that writes and reads back the same wrong form is
 * still caught.
 */
#include "internal/db/store_test/fixture.h"

#include <string>
#include <utility>
#include <variant>

#include "internal/db/postgres/database.h"
#include "internal/db/sqlite/database.h"
#include "internal/db/sqlite/statement.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {

using model::Repo;

void StoreTest::SetUp() {
  if (GetParam() == Backend::kSqlite) {
    db_ = OpenSqlite(testsupport::MakeTempDir() + "/korvane.db");
  } else {
    conninfo_ = testsupport::FreshPgDatabase();
    // A fatal failure leaves SetUp with db_ still null. GoogleTest then skips the test body but
    // still runs TearDown, which is why that one tests the pointer.
    ASSERT_FALSE(conninfo_.empty()) << "no PostgreSQL database for the test";
    db_ = std::make_unique<PostgresDatabase>(conninfo_, 4);
  }
  ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
}

void StoreTest::TearDown() {
  if (db_) db_->Close();
}

// SQLite runs the text as a batch on the database itself, PostgreSQL through its connection pool.
// On PostgreSQL a failure also prints the statement.
void StoreTest::Exec(const std::string& sql) {
  if (GetParam() == Backend::kSqlite) {
    ASSERT_OK(db_->ExecBatch(sql));
    return;
  }
  model::Result<PgResult> res = static_cast<PostgresDatabase&>(*db_).pg().pool().Exec(sql);
  EXPECT_TRUE(res) << sql << ": " << res.error().message;
}

void StoreTest::CheckStoredRepo(const Repo& fresh, const Repo& changed) {
  if (GetParam() == Backend::kSqlite) {
    // Joining with '' turns a stored date of any non-null type into text, which the
    // std::get<std::string> calls below need; they throw on another alternative.
    Statement stmt = *static_cast<SqliteDatabase&>(*db_).Prepare(
        "SELECT created_at || '', typeof(image_tag), updated_at || '' FROM repos WHERE id = ?");
    ASSERT_TRUE(stmt.BindInt64(1, fresh.id));
    ASSERT_TRUE(*stmt.Step());
    // created_at is compared with the repo as created and updated_at with the repo as changed, so
    // an update that touched the creation time would fail here.
    EXPECT_EQ(std::get<std::string>(*stmt.Column(0)), model::FormatStored(fresh.created_at));
    EXPECT_EQ(std::get<std::string>(*stmt.Column(1)), "text");
    EXPECT_EQ(std::get<std::string>(*stmt.Column(2)), model::FormatStored(changed.updated_at));
    return;
  }
  // Stored as text in the stored form, NULLs as NULL.
  const Arg id[] = {fresh.id};
  model::Result<PgResult> row = static_cast<PostgresDatabase&>(*db_).pg().pool().Exec(
      "SELECT created_at, image_tag IS NULL, updated_at FROM repos WHERE id = $1", id);
  ASSERT_OK(row);
  ASSERT_EQ(row->Rows(), 1);
  EXPECT_EQ(row->Text(0, 0), model::FormatStored(fresh.created_at));
  // "f" is PostgreSQL's text form of false: image_tag must hold a value, as the typeof check
  // demands on SQLite.
  EXPECT_EQ(row->Text(0, 1), "f");
  EXPECT_EQ(row->Text(0, 2), model::FormatStored(changed.updated_at));
}

// The first text needs its explicit length of 11 (3 + 1 + 6 + 1 bytes), since a plain C string
// would end at the first NUL.
std::vector<std::string> StoreTest::ExtraTexts() const {
  if (GetParam() == Backend::kPostgres) return {};
  // SQLite also keeps a NUL and invalid UTF-8, and takes a 1 MiB status.
  return {
      std::string("nul\0inside\0", 11),
      "\xff\xfe invalid \xc3\x28 utf-8 \x80",
      std::string(1 << 20, 'x') + "end",
  };
}

// Relies on repo_url and last_error holding the same text in each record. The casts to BLOB count
// bytes, because SQLite's length() of a text stops at the first NUL. A shortened or non-text value
// drops out of the count, which then differs from `written`.
void StoreTest::CheckTextsStored(std::size_t written) {
  if (GetParam() == Backend::kPostgres) return;
  // The table survived the quoted text and holds each value as text of its full length.
  Statement stmt = *static_cast<SqliteDatabase&>(*db_).Prepare(
      "SELECT count(*) FROM repos WHERE typeof(repo_url) = 'text' AND length(CAST(repo_url AS "
      "BLOB)) = length(CAST(last_error AS BLOB))");
  ASSERT_TRUE(*stmt.Step());
  EXPECT_EQ(std::get<std::int64_t>(*stmt.Column(0)), static_cast<std::int64_t>(written));
}

// SQLite creates a missing file but not a missing folder. For PostgreSQL the connect_timeout
// bounds the wait to about two seconds should the port not refuse at once.
std::unique_ptr<Database> StoreTest::Unreachable() const {
  if (GetParam() == Backend::kSqlite) {
    return Open(testsupport::MakeTempDir() + "/missing/korvane.db");
  }
  return OpenPostgres("postgresql://127.0.0.1:1/korvane?connect_timeout=2", 1);
}

// PostgreSQL refuses to drop a table that other objects, such as foreign keys, depend on unless
// CASCADE is given; SQLite has no such keyword.
std::string StoreTest::DropReposSql() const {
  return GetParam() == Backend::kSqlite ? "DROP TABLE repos" : "DROP TABLE repos CASCADE";
}

std::string StoreTest::MissingReposCause() const {
  return GetParam() == Backend::kSqlite ? "no such table: repos"
                                        : "relation \"repos\" does not exist";
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           // The text becomes the end of the test name, as in
                           // Backends/StoreTest.<case>/SQLite. GoogleTest takes just letters,
                           // digits and underscores there.
                           return info.param == Backend::kSqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace korvane::db::storetest
