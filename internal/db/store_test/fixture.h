#pragma once

// The store behaviours SQLite and PostgreSQL share, as one suite run on each backend: every
// TEST_P of StoreTest runs on a fresh migrated SQLite file and on a fresh PostgreSQL database
// (tests/support/pg_server.h). Where the backends show a stored value or a failure their own
// way, the fixture gives the backend's form.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/db/store.h"
#include "internal/model/repo.h"

namespace korvane::db::storetest {

enum class Backend { kSqlite, kPostgres };
inline void PrintTo(Backend b, std::ostream* os) {
  *os << (b == Backend::kSqlite ? "SQLite" : "PostgreSQL");
}

// What a case needs of its backend beyond the stores.
struct Handle {
  Database& db;
  // Runs SQL text beside the stores, for planting values they would never write; a failure
  // fails the test.
  std::function<void(const std::string& sql)> exec;
};

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] Handle backend() {
    return {*db_, [this](const std::string& sql) { Exec(sql); }};
  }
  void Exec(const std::string& sql);

  // Checks the stored form of a created then changed repo beside the store.
  void CheckStoredRepo(const model::Repo& fresh, const model::Repo& changed);
  // Texts only this backend takes (PostgreSQL refuses NUL and invalid UTF-8).
  [[nodiscard]] std::vector<std::string> ExtraTexts() const;
  // After RepoTextsKeepTheirBytes wrote `written` records: each is stored whole.
  void CheckTextsStored(std::size_t written);
  // Drops the table repos; the cause a statement on it then fails with.
  [[nodiscard]] std::string DropReposSql() const;
  [[nodiscard]] std::string MissingReposCause() const;

  // A handle on a database that cannot be reached (a file in a missing folder, a port where no
  // server listens).
  [[nodiscard]] std::unique_ptr<Database> Unreachable() const;

  std::unique_ptr<Database> db_;
  std::string conninfo_;  // PostgreSQL only
};

// A repo of `user` with `status`, created through the store.
inline model::Repo Created(Database& db, std::string user, std::string status = "need_to_deploy") {
  model::Repo r{.repo_url = "https://example.com/acme/app.git",
                .status = std::move(status),
                .user_id = std::move(user),
                .type = "nodejs"};
  model::Status s = db.Repos().Create(r);
  EXPECT_TRUE(s) << s.error().message;
  return r;
}

}  // namespace korvane::db::storetest
