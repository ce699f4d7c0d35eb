// The claim's generation and the fence on a job's writes, and the caps the claim statement
// keeps to, on a real PostgreSQL server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/fence.h"
#include "internal/db/postgres/pg.h"
#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kHour = std::chrono::hours(1);

class FencingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo_.empty());
    db_ = OpenPostgres(conninfo_, 4);
    ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
    model::Result<std::unique_ptr<PgConnection>> conn = PgConnection::Connect(conninfo_);
    ASSERT_OK(conn);
    raw_ = std::move(*conn);
  }

  std::string value(const std::string& sql) {
    model::Result<PgResult> res = raw_->Exec(sql);
    EXPECT_TRUE(res) << sql << ": " << res.error().message;
    if (!res || res->Rows() == 0) return "";
    return res->IsNull(0, 0) ? "NULL" : std::string(res->Text(0, 0));
  }

  std::int64_t insert(const std::string& user = "u1") {
    return std::stoll(
        value("INSERT INTO repos (repo_url, status, user_id, type, created_at, updated_at) VALUES "
              "('https://example.com/a.git', 'need_to_deploy', '" +
              user +
              "', 'nodejs', '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00') "
              "RETURNING id"));
  }

  // A preview of `repo` waiting for its job.
  std::int64_t insertPreview(std::int64_t repo, const std::string& name) {
    return std::stoll(value(fmt::format(
        "INSERT INTO previews (repo_id, name, ref, status, created_at, updated_at, touched_at) "
        "VALUES ({}, '{}', 'main', 'need_to_deploy', '2024-01-01 00:00:00Z', "
        "'2024-01-01 00:00:00Z', 0) RETURNING id",
        repo, name)));
  }

  // Live claims of records and previews together, in all.
  std::string liveClaims() {
    return value(
        "SELECT (SELECT count(*) FROM repos WHERE claimed_by IS NOT NULL AND lease_until >= "
        "now()) + (SELECT count(*) FROM previews WHERE claimed_by IS NOT NULL)");
  }

  void expire(std::int64_t id) {
    (void)value("UPDATE repos SET lease_until = now() - interval '1 second' WHERE id = " +
                std::to_string(id));
  }

  std::string conninfo_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<PgConnection> raw_;
  logging::Capture quiet_{[](std::string_view) {}};
};

std::vector<std::int64_t> idsOf(const std::vector<ClaimedRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const ClaimedRecord& r : records) ids.push_back(r.id);
  return ids;
}

TEST_F(FencingTest, AFencedWriteHoldsOnlyWhileItsClaimDoes) {
  ClaimStore& claims = *db_->Claims();
  const std::int64_t id = insert();
  model::Result<std::vector<ClaimedRecord>> first = claims.Claim("a", 1, kHour);
  ASSERT_OK(first);
  ASSERT_EQ(idsOf(*first), std::vector<std::int64_t>{id});
  const std::int64_t generation = (*first)[0].generation;
  EXPECT_EQ(generation, 1);
  model::Result<std::optional<std::int64_t>> read = claims.Generation(id, "a");
  ASSERT_OK(read);
  EXPECT_EQ(*read, std::optional<std::int64_t>(generation));
  model::Result<std::optional<std::int64_t>> other = claims.Generation(id, "b");
  ASSERT_OK(other);
  EXPECT_EQ(*other, std::nullopt);

  int lost = 0;
  auto fence = std::make_shared<Fence>();
  fence->repo_id = id;
  fence->instance = "a";
  fence->generation = generation;
  fence->on_lost = [&lost] { ++lost; };
  model::Result<model::Repo> repo = db_->Repos().Get(id);
  ASSERT_OK(repo);
  {
    const FenceScope fenced(fence);
    repo->status = "deploying";
    ASSERT_OK(db_->Repos().Update(*repo));
    Deployment row{.repo_id = id};
    ASSERT_OK(db_->Deployments().Open(row));
    model::Result<bool> holds = claims.Holds(*fence);
    ASSERT_OK(holds);
    EXPECT_TRUE(*holds);
  }
  EXPECT_EQ(value("SELECT status FROM repos WHERE id = " + std::to_string(id)), "deploying");

  // Another instance takes the record over once the lease ran out: the generation rises, and
  // every write under the old fence is refused, the record as the takeover left it.
  expire(id);
  model::Result<std::vector<ClaimedRecord>> second = claims.Claim("b", 1, kHour);
  ASSERT_OK(second);
  ASSERT_EQ(idsOf(*second), std::vector<std::int64_t>{id});
  EXPECT_EQ((*second)[0].generation, generation + 1);
  const std::string after_takeover =
      value("SELECT status || ' ' || updated_at FROM repos WHERE id = " + std::to_string(id));
  {
    const FenceScope fenced(fence);
    repo->status = "err";
    repo->last_error = "from the old job";
    const model::Status refused = db_->Repos().Update(*repo);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(model::ErrorKind::kCancelled)) << refused.error().message;
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(fence->lost);
    Deployment row{.repo_id = id};
    EXPECT_FALSE(db_->Deployments().Open(row));  // refused at once, without a statement
    EXPECT_FALSE(db_->Lifecycle().Applied(id, "deleted"));
    EXPECT_EQ(lost, 1);  // called once
  }
  EXPECT_EQ(value("SELECT status || ' ' || updated_at FROM repos WHERE id = " + std::to_string(id)),
            after_takeover);
  EXPECT_EQ(value("SELECT count(*) FROM deployments WHERE repo_id = " + std::to_string(id)), "1");
  EXPECT_EQ(value("SELECT count(*) FROM lifecycle"), "0");

  // A fresh fence of the same stale generation: Holds says no.
  Fence stale{.repo_id = id, .instance = "a", .generation = generation};
  model::Result<bool> holds = claims.Holds(stale);
  ASSERT_OK(holds);
  EXPECT_FALSE(*holds);
  EXPECT_TRUE(stale.lost);
  // Outside any fence the same write goes through as always.
  ASSERT_OK(db_->Repos().Update(*repo));
}

// A refused fenced write in a group of plain ones fails only its caller.
TEST_F(FencingTest, ARefusedWriteFailsOnlyItself) {
  const std::int64_t id = insert();
  auto fence = std::make_shared<Fence>();
  fence->repo_id = id;
  fence->instance = "nobody";
  fence->generation = 7;
  constexpr int kPlain = 16;
  std::barrier start(kPlain + 1);
  std::atomic<int> plain_ok = 0;
  model::Status fenced_result;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPlain; ++i) {
      threads.emplace_back([&, i] {
        const Arg args[] = {static_cast<std::int64_t>(i)};
        start.arrive_and_wait();
        if (db_->Exec("INSERT INTO event_ids_probe (n) VALUES ($1)", args)) ++plain_ok;
      });
    }
    (void)value("CREATE TABLE IF NOT EXISTS event_ids_probe (n BIGINT)");
    threads.emplace_back([&] {
      const FenceScope fenced(fence);
      start.arrive_and_wait();
      const Arg args[] = {static_cast<std::int64_t>(-1)};
      model::Result<ExecResult> r = db_->Exec("INSERT INTO event_ids_probe (n) VALUES ($1)", args);
      if (!r) fenced_result = std::unexpected(r.error());
    });
  }
  EXPECT_EQ(plain_ok.load(), kPlain);
  ASSERT_FALSE(fenced_result);
  EXPECT_TRUE(fenced_result.error().Is(model::ErrorKind::kCancelled));
  EXPECT_EQ(value("SELECT count(*) FROM event_ids_probe"), std::to_string(kPlain));
  EXPECT_EQ(value("SELECT count(*) FROM event_ids_probe WHERE n < 0"), "0");
}

TEST_F(FencingTest, ClaimsKeepToTheCaps) {
  ClaimStore& claims = *db_->Claims();
  std::vector<std::int64_t> u1, u2;
  for (int i = 0; i < 6; ++i) u1.push_back(insert("u1"));
  for (int i = 0; i < 4; ++i) u2.push_back(insert("u2"));
  const ClaimCaps caps{.total = 5, .per_user = 3};
  model::Result<std::vector<ClaimedRecord>> a = claims.Claim("a", 100, kHour, {}, caps);
  ASSERT_OK(a);
  EXPECT_EQ(idsOf(*a), (std::vector<std::int64_t>{u1[0], u1[1], u1[2], u2[0], u2[1]}));
  // Every place is taken, on any instance.
  model::Result<std::vector<ClaimedRecord>> b = claims.Claim("b", 100, kHour, {}, caps);
  ASSERT_OK(b);
  EXPECT_TRUE(b->empty());
  // One place free: u1 holds two of its three, so the record given back, waiting again with
  // the lowest id, is taken.
  ASSERT_OK(claims.Release(u1[0], "a"));
  b = claims.Claim("b", 100, kHour, {}, caps);
  ASSERT_OK(b);
  EXPECT_EQ(idsOf(*b), std::vector<std::int64_t>{u1[0]});
  // A lease that ran out frees its place.
  expire(u2[0]);
  b = claims.Claim("b", 100, kHour, {}, caps);
  ASSERT_OK(b);
  // u1 holds three now: the lowest id waiting that fits is u2's.
  EXPECT_EQ(idsOf(*b), std::vector<std::int64_t>{u2[0]});
  // The listed claims keep to them too.
  const std::vector<std::int64_t> listed = {u1[4], u2[3]};
  model::Result<std::vector<ClaimedRecord>> ids = claims.ClaimIds("c", listed, kHour, caps);
  ASSERT_OK(ids);
  EXPECT_TRUE(ids->empty());
}

// Instances claiming at the same moment never take more than the cap between them.
TEST_F(FencingTest, ConcurrentClaimsStayWithinTheTotalCap) {
  for (int i = 0; i < 40; ++i) (void)insert("u" + std::to_string(i % 5));
  constexpr int kInstances = 6;
  const ClaimCaps caps{.total = 7, .per_user = 2};
  std::vector<std::unique_ptr<Database>> dbs;
  for (int i = 0; i < kInstances; ++i) {
    dbs.push_back(OpenPostgres(conninfo_, 2));
  }
  std::barrier start(kInstances);
  std::atomic<int> taken = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int round = 0; round < 3; ++round) {
          model::Result<std::vector<ClaimedRecord>> got =
              dbs[i]->Claims()->Claim("i" + std::to_string(i), 4, kHour, {}, caps);
          if (got) taken += static_cast<int>(got->size());
        }
      });
    }
  }
  EXPECT_EQ(taken.load(), 7);
  EXPECT_EQ(value("SELECT count(*) FROM repos WHERE claimed_by IS NOT NULL"), "7");
  EXPECT_EQ(value("SELECT max(n) FROM (SELECT count(*) AS n FROM repos WHERE claimed_by IS NOT "
                  "NULL GROUP BY user_id) s"),
            "2");
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A preview's job holds a place under the caps as a record's does, under its repository's user,
// whichever of the two claims first.
TEST_F(FencingTest, PreviewJobsCountAgainstTheCaps) {
  ClaimStore& claims = *db_->Claims();
  PreviewStore& previews = db_->Previews();
  std::vector<std::int64_t> u1, u2;
  for (int i = 0; i < 3; ++i) u1.push_back(insert("u1"));
  for (int i = 0; i < 2; ++i) u2.push_back(insert("u2"));
  const std::int64_t p1 = insertPreview(u1[0], "pr-1");
  const std::int64_t p2 = insertPreview(u2[0], "pr-2");
  const std::int64_t p3 = insertPreview(u1[1], "pr-3");
  const ClaimCaps caps{.total = 3, .per_user = 2};
  const std::int64_t until = nowMillis() + kHour.count();

  ASSERT_TRUE(previews.Claim(p1, "a", nowMillis(), until, caps).value());
  // u1 has one place left, and there are two in all.
  model::Result<std::vector<ClaimedRecord>> a = claims.Claim("a", 100, kHour, {}, caps);
  ASSERT_OK(a);
  EXPECT_EQ(idsOf(*a), (std::vector<std::int64_t>{u1[0], u2[0]}));
  // Every place is taken: a preview of a user with room waits too.
  EXPECT_FALSE(previews.Claim(p2, "b", nowMillis(), until, caps).value());
  ASSERT_OK(claims.Release(u2[0], "a"));
  EXPECT_TRUE(previews.Claim(p2, "b", nowMillis(), until, caps).value());
  // A place in all, none for u1: its preview waits, while the holder keeps its own claim.
  ASSERT_OK(previews.Release(p2, "b"));
  EXPECT_FALSE(previews.Claim(p3, "b", nowMillis(), until, caps).value());
  EXPECT_TRUE(previews.Claim(p1, "a", nowMillis(), until, caps).value());
  // Without caps the preview is claimed as before.
  EXPECT_TRUE(previews.Claim(p3, "b", nowMillis(), until).value());
  EXPECT_EQ(liveClaims(), "3");
}

// Records and previews claimed at the same moment by several instances stay within the total
// cap between them.
TEST_F(FencingTest, ConcurrentRecordAndPreviewClaimsStayWithinTheTotalCap) {
  std::vector<std::int64_t> preview_ids;
  for (int i = 0; i < 30; ++i) {
    const std::int64_t repo = insert("u" + std::to_string(i % 5));
    preview_ids.push_back(insertPreview(repo, "pr"));
  }
  constexpr int kInstances = 6;
  const ClaimCaps caps{.total = 7, .per_user = 3};
  std::vector<std::unique_ptr<Database>> dbs;
  for (int i = 0; i < kInstances; ++i) dbs.push_back(OpenPostgres(conninfo_, 2));
  std::barrier start(kInstances);
  const std::int64_t until = nowMillis() + kHour.count();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kInstances; ++i) {
      threads.emplace_back([&, i] {
        const std::string instance = "i" + std::to_string(i);
        start.arrive_and_wait();
        for (int round = 0; round < 5; ++round) {
          (void)dbs[i]->Claims()->Claim(instance, 1, kHour, {}, caps);
          const std::int64_t preview = preview_ids[(i * 5 + round) % preview_ids.size()];
          (void)dbs[i]->Previews().Claim(preview, instance, nowMillis(), until, caps);
        }
      });
    }
  }
  EXPECT_EQ(liveClaims(), "7");
  const std::string most = value(
      "SELECT max(n) FROM (SELECT owner, count(*) AS n FROM (SELECT user_id AS owner FROM repos "
      "WHERE claimed_by IS NOT NULL UNION ALL SELECT r.user_id FROM previews p JOIN repos r ON "
      "r.id = p.repo_id WHERE p.claimed_by IS NOT NULL) c GROUP BY owner) s");
  EXPECT_LE(std::stoi(most), 3);
}

}  // namespace
}  // namespace korvane::db
