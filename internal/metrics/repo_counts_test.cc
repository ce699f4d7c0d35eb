#include "internal/metrics/repo_counts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::metrics {
namespace {

using namespace std::chrono_literals;
using Counts = std::vector<std::pair<std::string, std::int64_t>>;

// A raw connection of its own on the test database, as another process would have.
struct RawConnection {
  explicit RawConnection(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);  // the refresher's reads hold the file briefly
  }
  ~RawConnection() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << ": " << sql;
    sqlite3_free(err);
  }
  void insert(std::string_view status, int n) {
    for (int i = 0; i < n; ++i) {
      exec(
          "INSERT INTO repos (repo_url, status, user_id, type, created_at, updated_at) VALUES "
          "('file:///r', '" +
          std::string(status) + "', 'u', 'python', '2026-01-01', '2026-01-01')");
    }
  }
  sqlite3* db = nullptr;
};

std::int64_t countOf(const Counts& counts, std::string_view status) {
  for (const auto& [s, n] : counts) {
    if (s == status) return n;
  }
  return -1;
}

TEST(CountByStatusTest, CountsEveryStoredStatusInOrder) {
  testsupport::MigratedDatabase file;
  RawConnection raw(file.str());
  auto db = db::Open(file.str());
  model::Result<Counts> empty = db::CountByStatus(*db);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  raw.insert("deployed", 3);
  raw.insert("err", 1);
  raw.insert("odd status", 2);  // stored by hand: counted under its own text
  model::Result<Counts> counts = db::CountByStatus(*db);
  ASSERT_OK(counts);
  EXPECT_EQ(*counts, (Counts{{"deployed", 3}, {"err", 1}, {"odd status", 2}}));
}

TEST(CountByStatusTest, FailsWithContextWithoutTheTable) {
  testsupport::TempDir dir;
  auto db = db::Open(dir.str() + "/empty.db");
  model::Result<Counts> counts = db::CountByStatus(*db);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().message, "failed to count repos by status: no such table: repos");
}

TEST(RepoCountRefresherTest, KeepsTheLastCountsWhileTheStoreIsLocked) {
  testsupport::MigratedDatabase file;
  RawConnection raw(file.str());
  raw.insert("deployed", 2);
  auto db = db::Open(file.str());
  Registry registry;
  RepoCountRefresher refresher(*db, registry, 50ms);
  ASSERT_TRUE(testsupport::WaitFor([&] { return registry.RepoCountsKnown(); }));
  Counts counts = registry.RepoCounts();
  EXPECT_EQ(countOf(counts, "deployed"), 2);
  EXPECT_EQ(countOf(counts, "need_to_deploy"), 0);  // every known status has a series
  EXPECT_EQ(countOf(counts, "restarting"), 0);
  EXPECT_EQ(counts.size(), 7u);

  // Another connection takes the exclusive lock and changes rows it has not committed: the
  // refresher's reads wait and fail, the registry keeps answering with what it had.
  raw.exec("BEGIN EXCLUSIVE");
  raw.insert("err", 5);
  std::this_thread::sleep_for(200ms);
  const auto before = std::chrono::steady_clock::now();
  std::string text;
  registry.Render(text, {});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_NE(text.find("korvane_repos{status=\"deployed\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("korvane_repos{status=\"err\"} 0\n"), std::string::npos) << text;
  raw.exec("COMMIT");
  EXPECT_TRUE(testsupport::WaitFor([&] { return countOf(registry.RepoCounts(), "err") == 5; }));
  refresher.Stop();
  db->Close();
}

}  // namespace
}  // namespace korvane::metrics
