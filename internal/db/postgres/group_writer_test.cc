// The batched write path on a real PostgreSQL server, and its migrations: every acknowledged
// write is stored once, waiting writes share one transaction, a failing statement fails only
// its caller, and a group whose connection is lost is not written twice.

#include "internal/db/postgres/group_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/postgres/pg.h"
#include "internal/db/store.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInsert =
    "INSERT INTO repos (repo_url, status, user_id, type, created_at, updated_at) "
    "VALUES ($1, $2, 'u', 't', 'c', 'u') RETURNING id, xmin::text";

// Waits (up to a minute) until `done` holds.
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class PgWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conninfo_ = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo_.empty()) << "no PostgreSQL database for the test";
    db_ = OpenPostgres(conninfo_, 4);
    ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
    model::Result<std::unique_ptr<PgConnection>> side = PgConnection::Connect(conninfo_);
    ASSERT_OK(side);
    side_ = std::move(*side);
  }

  std::int64_t Count(std::string_view sql) {
    model::Result<PgResult> res = side_->Exec(sql);
    EXPECT_TRUE(res) << res.error().message;
    return res ? res->Int64(0, 0).value_or(-1) : -1;
  }

  // Holds an exclusive lock on repos from another connection, so that writes wait.
  void LockRepos() {
    model::Result<std::unique_ptr<PgConnection>> c = PgConnection::Connect(conninfo_);
    ASSERT_OK(c);
    locker_ = std::move(*c);
    ASSERT_OK(locker_->Exec("BEGIN"));
    ASSERT_OK(locker_->Exec("LOCK TABLE repos IN ACCESS EXCLUSIVE MODE"));
  }
  void UnlockRepos() { ASSERT_OK(locker_->Exec("COMMIT")); }
  // The backend of the statement waiting for that lock; 0 while none waits.
  std::int64_t WaitingBackend() {
    model::Result<PgResult> res = side_->Exec(
        "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = "
        "current_database() ORDER BY pid LIMIT 1");
    if (!res || res->Rows() == 0) return 0;
    return res->Int64(0, 0).value_or(0);
  }

  std::string conninfo_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<PgConnection> side_;
  std::unique_ptr<PgConnection> locker_;
};

TEST_F(PgWriteTest, ManyThreadsCreateAndEveryRowLandsOnce) {
  constexpr int kThreads = 64;
  constexpr int kPerThread = 40;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RepoStore& store = db_->Repos();
      for (int i = 0; i < kPerThread; ++i) {
        model::Repo r{.repo_url = "https://h/" + std::to_string(t) + "/" + std::to_string(i),
                      .status = "need_to_deploy",
                      .user_id = "u" + std::to_string(t),
                      .type = "go"};
        if (model::Status s = store.Create(r); !s) {
          errors[t] = s.error().message;
          return;
        }
        ids[t].push_back(r.id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::int64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    all.insert(ids[t].begin(), ids[t].end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(Count("SELECT count(*) FROM repos"), kThreads * kPerThread);
  // Each id names the row its caller wrote.
  model::Result<PgResult> rows = side_->Exec("SELECT id, repo_url FROM repos");
  ASSERT_OK(rows);
  std::map<std::int64_t, std::string> urls;
  for (int row = 0; row < rows->Rows(); ++row) {
    urls[rows->Int64(row, 0).value_or(0)] = std::string(rows->Text(row, 1));
  }
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < ids[t].size(); ++i) {
      EXPECT_EQ(urls[ids[t][i]], "https://h/" + std::to_string(t) + "/" + std::to_string(i));
    }
  }
}

// Writes that wait while one runs share the next transaction; when one of them fails, the
// others are still written, each once, and only its caller hears the error.
TEST_F(PgWriteTest, WaitingWritesShareOneTransactionAndAFailureStaysItsCallers) {
  PgPool pool(conninfo_, 2);
  PgGroupWriter writer(pool);
  struct Outcome {
    std::string error;
    std::int64_t id = 0;
    std::string xid;
  };
  auto write = [&](std::optional<std::string> status, Outcome& out) {
    const Arg args[] = {std::string_view("r"), TextOrNull(status)};
    model::Result<PgResult> res = writer.Write(kInsert, args);
    if (!res) {
      out.error = res.error().message;
      return;
    }
    out.id = res->Int64(0, 0).value_or(0);
    out.xid = std::string(res->Text(0, 1));
  };

  for (const bool with_failure : {false, true}) {
    SCOPED_TRACE(with_failure ? "one failing" : "all good");
    const std::int64_t before = Count("SELECT count(*) FROM repos");
    constexpr std::size_t kWaiting = 20;
    constexpr std::size_t kBad = 7;
    LockRepos();
    Outcome first;
    std::thread head([&] { write("s", first); });
    ASSERT_TRUE(Eventually([&] { return WaitingBackend() != 0; }));
    std::vector<Outcome> outcomes(kWaiting);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kWaiting; ++i) {
      const bool bad = with_failure && i == kBad;
      threads.emplace_back([&, i, bad] {
        write(bad ? std::nullopt : std::optional<std::string>("s"), outcomes[i]);
      });
    }
    ASSERT_TRUE(Eventually([&] { return writer.Pending() == kWaiting + 1; }));
    UnlockRepos();
    head.join();
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(first.error, "");
    std::set<std::int64_t> ids;
    std::set<std::string> xids;
    for (std::size_t i = 0; i < kWaiting; ++i) {
      if (with_failure && i == kBad) {
        EXPECT_NE(outcomes[i].error.find("null value in column \"status\""), std::string::npos)
            << outcomes[i].error;
        continue;
      }
      EXPECT_EQ(outcomes[i].error, "") << i;
      ids.insert(outcomes[i].id);
      xids.insert(outcomes[i].xid);
    }
    const std::size_t good = with_failure ? kWaiting - 1 : kWaiting;
    EXPECT_EQ(ids.size(), good);
    if (!with_failure) {
      EXPECT_EQ(xids.size(), 1u);  // one transaction for the whole group
      EXPECT_NE(*xids.begin(), first.xid);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM repos"), before + 1 + static_cast<std::int64_t>(good));
  }
}

// A group whose connection dies under it may or may not have committed: its callers hear the
// error and nothing is run again, so no row is written twice; the next write works.
TEST_F(PgWriteTest, LostConnectionFailsItsGroupWithoutRerunning) {
  PgPool pool(conninfo_, 2);
  PgGroupWriter writer(pool);
  auto kill = [&] {
    std::int64_t pid = 0;
    EXPECT_TRUE(Eventually([&] { return (pid = WaitingBackend()) != 0; }));
    const Arg args[] = {pid};
    model::Result<PgResult> res = side_->Exec("SELECT pg_terminate_backend($1)", args);
    EXPECT_TRUE(res) << res.error().message;
    EXPECT_TRUE(Eventually([&] { return WaitingBackend() != pid; }));
  };
  constexpr std::size_t kGroup = 10;
  std::vector<std::string> errors(kGroup + 1);
  LockRepos();
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const Arg args[] = {std::string_view("r"), std::string_view("s")};
    model::Result<PgResult> res = writer.Write(kInsert, args);
    errors[0] = res ? "" : res.error().message;
  });
  ASSERT_TRUE(Eventually([&] { return WaitingBackend() != 0; }));
  for (std::size_t i = 1; i <= kGroup; ++i) {
    threads.emplace_back([&, i] {
      const Arg args[] = {std::string_view("r"), std::string_view("s")};
      model::Result<PgResult> res = writer.Write(kInsert, args);
      errors[i] = res ? "" : res.error().message;
    });
  }
  ASSERT_TRUE(Eventually([&] { return writer.Pending() == kGroup + 1; }));
  kill();  // the lone first write
  ASSERT_TRUE(Eventually([&] { return writer.Pending() == kGroup; }));
  kill();  // the group, waiting on a new connection for the same lock
  // Answered while the lock is still held: none of the group was run again.
  EXPECT_TRUE(Eventually([&] { return writer.Pending() == 0; }));
  UnlockRepos();
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i <= kGroup; ++i) EXPECT_NE(errors[i], "") << i;
  EXPECT_EQ(Count("SELECT count(*) FROM repos"), 0);

  const Arg args[] = {std::string_view("r"), std::string_view("s")};
  ASSERT_OK(writer.Write(kInsert, args));
  EXPECT_EQ(Count("SELECT count(*) FROM repos"), 1);
}

// While one group commits, the next group's statements run and commit on another connection;
// with both in flight, a third waits for one of them to finish its statements.
TEST_F(PgWriteTest, NextGroupRunsWhileTheOneBeforeCommits) {
  // A row with the URL "hold" keeps its transaction's commit waiting for the side
  // connection's advisory lock (a deferred trigger runs at commit).
  ASSERT_OK(side_->ExecScript(R"(
    CREATE FUNCTION hold_commit() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.repo_url = 'hold' THEN PERFORM pg_advisory_xact_lock(4242); END IF;
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER hold_commit AFTER INSERT ON repos
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION hold_commit();)"));
  model::Result<std::unique_ptr<PgConnection>> holder = PgConnection::Connect(conninfo_);
  ASSERT_OK(holder);
  ASSERT_OK((*holder)->Exec("SELECT pg_advisory_lock(4242)"));
  PgPool pool(conninfo_, 4);
  PgGroupWriter writer(pool);
  auto write = [&](std::string_view url, std::string& error) {
    const Arg args[] = {url, std::string_view("s")};
    model::Result<PgResult> res = writer.Write(kInsert, args);
    error = res ? "" : res.error().message;
  };
  std::string held_error = "unanswered";
  std::thread held([&] { write("hold", held_error); });
  // Its statement ran; its commit waits for the lock.
  ASSERT_TRUE(Eventually([&] { return WaitingBackend() != 0; }));
  std::string next_error = "unanswered";
  std::atomic<bool> next_done{false};
  std::thread next([&] {
    write("next", next_error);
    next_done = true;
  });
  // Answered while the first still commits.
  const bool answered = Eventually([&] { return next_done.load(); });
  EXPECT_TRUE(answered) << "the second write waited for the first one's commit";
  if (!answered) ASSERT_OK((*holder)->Exec("SELECT pg_advisory_unlock(4242)"));
  next.join();
  if (!answered) {
    held.join();
    return;
  }
  EXPECT_EQ(next_error, "");
  EXPECT_EQ(writer.Pending(), 1u);
  EXPECT_EQ(Count("SELECT count(*) FROM repos WHERE repo_url = 'next'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM repos WHERE repo_url = 'hold'"), 0);

  // Two held at once: a third write waits for a connection's commit to end, then runs.
  std::string second_error = "unanswered";
  std::thread second([&] { write("hold", second_error); });
  ASSERT_TRUE(Eventually([&] {
    return Count(
               "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
               "datname = current_database()") == 2;
  }));
  std::string third_error = "unanswered";
  std::thread third([&] { write("third", third_error); });
  ASSERT_TRUE(Eventually([&] { return writer.Pending() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("SELECT count(*) FROM repos WHERE repo_url = 'third'"), 0);
  ASSERT_OK((*holder)->Exec("SELECT pg_advisory_unlock(4242)"));
  held.join();
  second.join();
  third.join();
  EXPECT_EQ(held_error, "");
  EXPECT_EQ(second_error, "");
  EXPECT_EQ(third_error, "");
  EXPECT_EQ(Count("SELECT count(*) FROM repos"), 4);
}

// Close answers the writes it accepted, then refuses more.
TEST_F(PgWriteTest, CloseAnswersAcceptedWritesThenRefuses) {
  PgPool pool(conninfo_, 2);
  PgGroupWriter writer(pool);
  LockRepos();
  constexpr std::size_t kWrites = 5;
  std::vector<std::string> errors(kWrites, "unanswered");
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kWrites; ++i) {
    threads.emplace_back([&, i] {
      const Arg args[] = {std::string_view("r"), std::string_view("s")};
      model::Result<PgResult> res = writer.Write(kInsert, args);
      errors[i] = res ? "" : res.error().message;
    });
  }
  ASSERT_TRUE(Eventually([&] { return writer.Pending() == kWrites; }));
  std::thread closer([&] { writer.Close(); });
  UnlockRepos();
  closer.join();
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < kWrites; ++i) EXPECT_EQ(errors[i], "") << i;
  EXPECT_EQ(Count("SELECT count(*) FROM repos"), static_cast<std::int64_t>(kWrites));
  const Arg args[] = {std::string_view("r"), std::string_view("s")};
  model::Result<PgResult> late = writer.Write(kInsert, args);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "sql: database is closed");
}

// A restarted server: the writes and reads after it use new connections and succeed, and
// every write acknowledged before it is there.
TEST_F(PgWriteTest, WritesAndReadsWorkAgainAfterTheServerRestarts) {
  RepoStore& store = db_->Repos();
  std::vector<std::int64_t> ids;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      model::Repo r{.repo_url = "u", .status = "need_to_deploy", .user_id = "x", .type = "go"};
      ASSERT_OK(store.Create(r));
      ids.push_back(r.id);
    }
    ASSERT_OK(store.Get(ids.back()));  // an idle reading connection too
    testsupport::PgServer* server = testsupport::SharedPgServer();
    ASSERT_NE(server, nullptr);
    ASSERT_OK(server->Restart());
  }
  model::Repo r{.repo_url = "u", .status = "deployed", .user_id = "x", .type = "go"};
  ASSERT_OK(store.Create(r));
  model::Result<std::vector<model::Repo>> listed = store.ListByUser("x");
  ASSERT_OK(listed);
  EXPECT_EQ(listed->size(), ids.size() + 1);
}

// The tables, columns, types and indexes of the current database, as one text.
std::string Schema(PgConnection& conn) {
  model::Result<PgResult> res = conn.Exec(
      "SELECT string_agg(x, E'\\n' ORDER BY x) FROM ("
      " SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' '"
      "  || coalesce(collation_name, '') || ' ' || coalesce(column_default, '') AS x"
      " FROM information_schema.columns WHERE table_schema = 'public'"
      " UNION ALL SELECT indexdef FROM pg_indexes WHERE schemaname = 'public'"
      " UNION ALL SELECT 'sequence ' || sequencename FROM pg_sequences"
      "  WHERE schemaname = 'public') s");
  EXPECT_TRUE(res) << res.error().message;
  return res ? std::string(res->Text(0, 0)) : "";
}

TEST_F(PgWriteTest, MigratingTwiceChangesNothing) {
  model::Repo r{.repo_url = "u", .status = "deployed", .user_id = "x", .type = "go"};
  ASSERT_OK(db_->Repos().Create(r));
  const std::string before = Schema(*side_);
  EXPECT_NE(before.find("idx_deployments_repo_id_number"), std::string::npos) << before;
  EXPECT_NE(before.find("deployments.log bytea"), std::string::npos) << before;
  ASSERT_OK(Migrate(*db_, testsupport::MigrationsDir().string()));
  EXPECT_EQ(Schema(*side_), before);
  EXPECT_EQ(db_->Repos().Get(r.id).value(), r);
}

TEST_F(PgWriteTest, HandlesMigratingAtOnceBothSucceed) {
  const std::string want = Schema(*side_);
  for (int round = 0; round < 3; ++round) {
    const std::string conninfo = testsupport::FreshPgDatabase();
    ASSERT_FALSE(conninfo.empty());
    constexpr int kHandles = 4;
    std::vector<std::unique_ptr<Database>> handles;
    for (int i = 0; i < kHandles; ++i) handles.push_back(OpenPostgres(conninfo, 2));
    std::vector<std::string> errors(kHandles);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kHandles; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        model::Status s = Migrate(*handles[i], testsupport::MigrationsDir().string());
        errors[i] = s ? "" : s.error().message;
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kHandles; ++i) EXPECT_EQ(errors[i], "") << "round " << round << " " << i;
    model::Result<std::unique_ptr<PgConnection>> conn = PgConnection::Connect(conninfo);
    ASSERT_OK(conn);
    EXPECT_EQ(Schema(**conn), want);
  }
}

}  // namespace
}  // namespace korvane::db
