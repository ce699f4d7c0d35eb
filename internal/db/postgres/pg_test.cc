#include "internal/db/postgres/pg.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/store.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using testsupport::FreshPgDatabase;
using testsupport::PgServer;
using testsupport::SharedPgServer;

// Each test gets its own database on the binary's server.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = SharedPgServer();
    ASSERT_NE(server_, nullptr);
    conninfo_ = FreshPgDatabase();
    ASSERT_FALSE(conninfo_.empty());
  }

  std::unique_ptr<PgConnection> Connect() {
    model::Result<std::unique_ptr<PgConnection>> conn = PgConnection::Connect(conninfo_);
    EXPECT_TRUE(conn) << conn.error().message;
    return conn ? std::move(*conn) : nullptr;
  }

  // The rows of `sql` read through the fixture's own client, one string per row with the
  // columns joined by '|' and NULL as "<null>".
  std::vector<std::string> Rows(std::string_view sql) {
    const std::string db = conninfo_.substr(conninfo_.find("dbname=") + 7);
    model::Result<PgServer::Rows> rows = server_->Query(sql, db.substr(0, db.find(' ')));
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(PgServer::Rows{})) {
      std::string line;
      for (const auto& value : row) {
        if (!line.empty()) line += '|';
        line += value.value_or("<null>");
      }
      out.push_back(line);
    }
    return out;
  }

  PgServer* server_ = nullptr;
  std::string conninfo_;
};

// Starts the shared server again when a test that stops it ends early, so later tests in
// the same binary find it running.
struct ServerBack {
  PgServer* server;
  ~ServerBack() {
    if (!server->Running()) (void)server->StartAgain();
  }
};

TEST_F(PgTest, ParametersTravelAsTextAndReadBackExactly) {
  std::unique_ptr<PgConnection> conn = Connect();
  ASSERT_NE(conn, nullptr);
  const std::string long_text(100000, 'x');
  const std::string buffer = "prefix-middle-suffix";
  struct Case {
    const char* name;
    Arg arg;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"null", Arg{std::monostate{}}, std::nullopt},
      {"empty is not null", Arg{std::string_view("")}, ""},
      {"negative integer", Arg{std::int64_t{-42}}, "-42"},
      {"smallest integer", Arg{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"quotes and SQL", Arg{std::string_view("it's \"q\" \\ ; DROP TABLE t; --")},
       "it's \"q\" \\ ; DROP TABLE t; --"},
      {"multi-byte UTF-8", Arg{std::string_view("žluťoučký kůň 🚀")}, "žluťoučký kůň 🚀"},
      {"a view into a longer buffer", Arg{std::string_view(buffer).substr(7, 6)}, "middle"},
      {"100 KB", Arg{std::string_view(long_text)}, long_text},
      {"time in the stored form", Arg{std::string_view("2024-03-01 12:34:56.123456789+05:30")},
       "2024-03-01 12:34:56.123456789+05:30"},
  };
  ASSERT_OK(conn->Exec("CREATE TABLE vals (name TEXT PRIMARY KEY, v TEXT)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Arg args[] = {Arg{std::string_view(c.name)}, c.arg};
    model::Result<PgResult> inserted = conn->Exec("INSERT INTO vals VALUES ($1, $2)", args);
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(inserted->Affected(), 1);
    const Arg name[] = {Arg{std::string_view(c.name)}};
    model::Result<PgResult> read =
        conn->Exec("SELECT v, v IS NULL FROM vals WHERE name = $1", name);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->Rows(), 1);
    EXPECT_EQ(read->OptionalText(0, 0), c.want);
    EXPECT_EQ(read->IsNull(0, 0), !c.want.has_value());
    EXPECT_EQ(read->Text(0, 1), c.want ? "f" : "t");
  }

  const Arg big[] = {Arg{std::numeric_limits<std::int64_t>::max()}};
  model::Result<PgResult> n = conn->Exec("SELECT $1::bigint, NULL::bigint, 'abc'", big);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->Int64(0, 0), std::numeric_limits<std::int64_t>::max());
  ASSERT_FALSE(n->Int64(0, 1));
  EXPECT_NE(n->Int64(0, 2).error().message.find("not an integer: abc"), std::string::npos);
}

TEST_F(PgTest, BytesThatTextCannotHoldAreRefusedNotCut) {
  std::unique_ptr<PgConnection> conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_OK(conn->Exec("CREATE TABLE vals (v TEXT)"));
  const std::string with_nul("ab\0cd", 5);
  for (const std::string& bytes : {with_nul, std::string("\xff\xfe"), std::string("a\xc3")}) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const Arg args[] = {Arg{std::string_view(bytes)}};
    model::Result<PgResult> r = conn->Exec("INSERT INTO vals VALUES ($1)", args);
    ASSERT_FALSE(r) << "stored as " << testing::PrintToString(Rows("SELECT v FROM vals"));
    EXPECT_NE(r.error().message.find("invalid byte sequence for encoding \"UTF8\""),
              std::string::npos)
        << r.error().message;
  }
  const PgStatement in_transaction[] = {
      {.sql = "INSERT INTO vals VALUES ('fine')"},
      {.sql = "INSERT INTO vals VALUES ($1)", .args = {with_nul}}};
  model::Result<std::vector<PgResult>> batch = conn->ExecTransaction(in_transaction);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "invalid byte sequence for encoding \"UTF8\": 0x00");
  EXPECT_TRUE(Rows("SELECT v FROM vals").empty());
  EXPECT_TRUE(conn->Healthy());
}

TEST_F(PgTest, FailuresGivePostgresPrimaryMessageAndLeaveConnectionUsable) {
  std::unique_ptr<PgConnection> conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_OK(conn->Exec("CREATE TABLE u (id BIGINT PRIMARY KEY)"));
  ASSERT_OK(conn->Exec("INSERT INTO u VALUES (1)"));
  struct Case {
    std::string_view sql;
    std::string want;
  };
  const Case cases[] = {
      {"SELECT * FROM nope", "relation \"nope\" does not exist"},
      {"SELEC 1", "syntax error at or near \"SELEC\""},
      {"INSERT INTO u VALUES (1)", "duplicate key value violates unique constraint \"u_pkey\""},
      {"SELECT 1/0", "division by zero"},
      {"SELECT $1", "bind message supplies 0 parameters, but prepared statement \"\" requires 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    model::Result<PgResult> r = conn->Exec(c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_TRUE(conn->Healthy());
  }
  model::Status script = conn->ExecScript("INSERT INTO u VALUES (2); SELECT * FROM nope;");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message, "relation \"nope\" does not exist");
  model::Result<PgResult> count = conn->Exec("SELECT count(*) FROM u");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(count->Int64(0, 0), 1);  // a failed script is one transaction

  // Nothing listens on a port that was just free: libpq's message, on one line.
  const int port = testsupport::FreePort();
  model::Result<std::unique_ptr<PgConnection>> refused =
      PgConnection::Connect("host=127.0.0.1 port=" + std::to_string(port) + " dbname=x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("port " + std::to_string(port) + " failed"),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find('\n'), std::string::npos) << refused.error().message;
}

TEST_F(PgTest, TransactionCommitsAllOrNone) {
  std::unique_ptr<PgConnection> conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_OK(conn->ExecScript(
      "CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT);"
      "CREATE TABLE d (k TEXT, CONSTRAINT d_k UNIQUE (k) DEFERRABLE INITIALLY DEFERRED);"));
  auto insert = [](std::int64_t id, std::optional<std::string> v) {
    return PgStatement{.sql = "INSERT INTO t VALUES ($1, $2) RETURNING id, v",
                       .args = {std::to_string(id), std::move(v)}};
  };

  {
    const PgStatement all[] = {insert(1, "a"), insert(2, std::nullopt), insert(3, "c")};
    model::Result<std::vector<PgResult>> ok = conn->ExecTransaction(all);
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_EQ((*ok)[0].Text(0, 1), "a");
    EXPECT_TRUE((*ok)[1].IsNull(0, 1));
    EXPECT_EQ((*ok)[2].Int64(0, 0), 3);
    EXPECT_EQ(Rows("SELECT id, v FROM t ORDER BY id"),
              (std::vector<std::string>{"1|a", "2|<null>", "3|c"}));
  }

  struct Case {
    const char* name;
    std::vector<PgStatement> statements;
    std::string want;
  };
  const std::vector<Case> failing = {
      {"a later statement fails",
       {insert(10, "x"), insert(1, "dup"), insert(11, "y")},
       "duplicate key value violates unique constraint \"t_pkey\""},
      {"the first statement fails",
       {PgStatement{.sql = "SELEC 1"}, insert(12, "z")},
       "syntax error at or near \"SELEC\""},
      {"the last statement fails",
       {insert(13, "x"), PgStatement{.sql = "UPDATE nope SET v = 1"}},
       "relation \"nope\" does not exist"},
      {"the commit fails",
       {insert(14, "x"), PgStatement{.sql = "INSERT INTO d VALUES ('k'), ('k')"}},
       "duplicate key value violates unique constraint \"d_k\""},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.name);
    model::Result<std::vector<PgResult>> r = conn->ExecTransaction(c.statements);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(Rows("SELECT count(*) FROM t"), std::vector<std::string>{"3"});
    EXPECT_EQ(Rows("SELECT count(*) FROM d"), std::vector<std::string>{"0"});
    // The connection is out of the failed transaction and takes the next statement.
    EXPECT_TRUE(conn->Healthy());
    model::Result<PgResult> next = conn->Exec("SELECT count(*) FROM t");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->Int64(0, 0), 3);
  }

  model::Result<std::vector<PgResult>> none = conn->ExecTransaction({});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

// Waits on the connection's socket until `count` notifications came, or 10 s passed.
std::vector<std::pair<std::string, std::string>> AwaitNotifications(PgConnection& conn,
                                                                    std::size_t count) {
  std::vector<std::pair<std::string, std::string>> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{.fd = conn.Socket(), .events = POLLIN, .revents = 0};
    if (fd.fd < 0) break;
    ::poll(&fd, 1, 100);
    auto more = conn.Notifications();
    if (!more) break;
    got.insert(got.end(), more->begin(), more->end());
  }
  return got;
}

TEST_F(PgTest, NotificationsArriveInCommitOrderWithWholePayloads) {
  std::unique_ptr<PgConnection> listener = Connect();
  std::unique_ptr<PgConnection> sender = Connect();
  ASSERT_NE(listener, nullptr);
  ASSERT_NE(sender, nullptr);
  ASSERT_OK(listener->Exec("LISTEN korvane_events"));
  model::Result<std::vector<std::pair<std::string, std::string>>> nothing =
      listener->Notifications();
  ASSERT_TRUE(nothing) << nothing.error().message;
  EXPECT_TRUE(nothing->empty());

  const std::string big(7990, 'p');
  const PgStatement batch[] = {
      {.sql = "SELECT pg_notify('korvane_events', $1)", .args = {"first"}},
      {.sql = "SELECT pg_notify('other_channel', 'unheard')"},
      {.sql = "SELECT pg_notify('korvane_events', $1)", .args = {"{\"id\":2,\"s\":\"ü\"}"}},
  };
  ASSERT_OK(sender->ExecTransaction(batch));
  const Arg big_arg[] = {Arg{std::string_view(big)}};
  ASSERT_OK(sender->Exec("SELECT pg_notify('korvane_events', $1)", big_arg));
  // Inside a transaction that rolls back: never delivered.
  ASSERT_OK(sender->ExecScript("BEGIN; NOTIFY korvane_events, 'rolled back'; ROLLBACK;"));
  ASSERT_OK(sender->Exec("NOTIFY korvane_events, 'last'"));

  // The listener's own statements read the socket too; what they read stays queued.
  ASSERT_OK(listener->Exec("SELECT pg_sleep(0.05)"));
  const auto got = AwaitNotifications(*listener, 4);
  std::vector<std::string> payloads;
  for (const auto& [channel, payload] : got) {
    EXPECT_EQ(channel, "korvane_events");
    payloads.push_back(payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"first", "{\"id\":2,\"s\":\"ü\"}", big, "last"}));
  EXPECT_TRUE(listener->Healthy());  // reading notifications is not a loss
}

// A peer that stops answering is given up within seconds unless the connection string says
// otherwise, in either form; the string's database and its other settings still apply.
TEST_F(PgTest, ConnectionsGiveUpOnASilentPeerUnlessTheStringSaysOtherwise) {
  const std::string kv = conninfo_.substr(conninfo_.find("dbname=") + 7);
  const std::string db = kv.substr(0, kv.find(' '));
  const std::string user = conninfo_.substr(conninfo_.find("user=") + 5);
  const std::string uri =
      "postgresql://" + user + "@127.0.0.1:" + std::to_string(server_->Port()) + "/" + db;
  struct Case {
    std::string conninfo;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {conninfo_,
       {{"connect_timeout", "10"},
        {"keepalives", "1"},
        {"keepalives_idle", "5"},
        {"keepalives_interval", "2"},
        {"keepalives_count", "3"},
        {"tcp_user_timeout", "5000"}}},
      {conninfo_ + " keepalives_idle=60 connect_timeout=3",
       {{"keepalives_idle", "60"}, {"connect_timeout", "3"}, {"tcp_user_timeout", "5000"}}},
      {uri, {{"tcp_user_timeout", "5000"}, {"keepalives_count", "3"}}},
      {uri + "?tcp_user_timeout=1234&keepalives=0",
       {{"tcp_user_timeout", "1234"}, {"keepalives", "0"}, {"connect_timeout", "10"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    model::Result<std::unique_ptr<PgConnection>> conn = PgConnection::Connect(c.conninfo);
    ASSERT_TRUE(conn) << conn.error().message;
    for (const auto& [key, value] : c.want) EXPECT_EQ((*conn)->Setting(key), value) << key;
    model::Result<PgResult> name = (*conn)->Exec("SELECT current_database()");
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(name->Text(0, 0), db);
  }
}

TEST_F(PgTest, HealthyTurnsFalseOnceTheServerStops) {
  ServerBack back{server_};
  std::unique_ptr<PgConnection> conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_OK(conn->Exec("LISTEN korvane_events"));
  EXPECT_TRUE(conn->Healthy());
  EXPECT_GE(conn->Socket(), 0);

  ASSERT_OK(server_->Stop());
  EXPECT_FALSE(conn->Healthy());
  EXPECT_FALSE(conn->Healthy());  // and stays so
  EXPECT_FALSE(conn->Notifications());
  EXPECT_FALSE(conn->Exec("SELECT 1"));
  ASSERT_OK(server_->StartAgain());
  EXPECT_FALSE(conn->Healthy());  // a lost connection does not come back by itself
}

TEST_F(PgTest, TransactionCutOffByTheServerFailsAndLeavesTheConnectionLost) {
  std::unique_ptr<PgConnection> conn = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_OK(conn->Exec("CREATE TABLE t (v TEXT)"));
  model::Result<PgResult> pid = conn->Exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid) << pid.error().message;
  const std::string backend(pid->Text(0, 0));
  std::thread killer([&] {
    // Once the transaction waits in pg_sleep, end its session.
    (void)testsupport::WaitFor([&] {
      return Rows("SELECT count(*) FROM pg_stat_activity WHERE pid = " + backend +
                  " AND query LIKE '%pg_sleep%'") == std::vector<std::string>{"1"};
    });
    (void)server_->Exec("SELECT pg_terminate_backend(" + backend + ")");
  });
  const PgStatement statements[] = {{.sql = "INSERT INTO t VALUES ('x')"},
                                    {.sql = "SELECT pg_sleep(30)"}};
  model::Result<std::vector<PgResult>> r = conn->ExecTransaction(statements);
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "terminating connection due to administrator command");
  EXPECT_FALSE(conn->Healthy());
  EXPECT_EQ(Rows("SELECT count(*) FROM t"), std::vector<std::string>{"0"});
}

TEST_F(PgTest, PoolNeverOpensMoreThanItsBound) {
  constexpr std::size_t kBound = 4;
  PgPool pool(conninfo_, kBound);
  std::atomic<int> leased{0};
  std::atomic<int> most_leased{0};
  std::atomic<std::int64_t> most_backends{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        model::Result<PgLease> lease = pool.Acquire(std::chrono::seconds(60));
        if (!lease) {
          ++failures;
          continue;
        }
        const int now = ++leased;
        int seen = most_leased.load();
        while (now > seen && !most_leased.compare_exchange_weak(seen, now)) {
        }
        // The server's own count of client connections to this database.
        model::Result<PgResult> r = (*lease)->Exec(
            "SELECT count(*), pg_sleep(0.002) FROM pg_stat_activity "
            "WHERE datname = current_database() AND backend_type = 'client backend'");
        if (!r || !r->Int64(0, 0)) {
          ++failures;
        } else {
          std::int64_t backends = *r->Int64(0, 0);
          std::int64_t most = most_backends.load();
          while (backends > most && !most_backends.compare_exchange_weak(most, backends)) {
          }
        }
        --leased;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_leased.load(), static_cast<int>(kBound));
  EXPECT_LE(most_backends.load(), static_cast<std::int64_t>(kBound));
  EXPECT_LE(pool.Open(), kBound);
  EXPECT_GE(pool.Open(), 1u);
}

TEST_F(PgTest, LeaseWaitsForAReturnThenFailsExhausted) {
  PgPool pool(conninfo_, 1);
  std::optional<PgLease> held;
  {
    model::Result<PgLease> lease = pool.Acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    held.emplace(std::move(*lease));
  }

  const auto start = std::chrono::steady_clock::now();
  model::Result<PgLease> none = pool.Acquire(std::chrono::milliseconds(200));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "connection pool exhausted");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(pool.Open(), 1u);

  // A waiter gets the connection as soon as it is given back.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.reset();
  });
  model::Result<PgLease> waited = pool.Acquire(std::chrono::seconds(30));
  giver.join();
  ASSERT_TRUE(waited) << waited.error().message;
  ASSERT_OK((*waited)->Exec("SELECT 1"));
  EXPECT_EQ(pool.Open(), 1u);

  // Closing wakes a waiter with the closed error, and refuses later leases.
  std::optional<model::Result<PgLease>> during_close;
  std::thread waiter([&] { during_close.emplace(pool.Acquire(std::chrono::seconds(30))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pool.Close();
  waiter.join();
  ASSERT_TRUE(during_close.has_value());
  ASSERT_FALSE(*during_close);
  EXPECT_EQ(during_close->error().message, "sql: database is closed");
  model::Result<PgLease> after = pool.Acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "sql: database is closed");
}

TEST_F(PgTest, PoolReplacesConnectionsLostWhileIdle) {
  ServerBack back{server_};
  constexpr std::size_t kBound = 4;
  PgPool pool(conninfo_, kBound);
  // Every connection opened and idle in the pool.
  auto backendPids = [&] {
    std::vector<PgLease> leases;
    std::set<std::string> pids;
    for (std::size_t i = 0; i < kBound; ++i) {
      model::Result<PgLease> lease = pool.Acquire();
      EXPECT_TRUE(lease) << lease.error().message;
      if (!lease) break;
      model::Result<PgResult> pid = (*lease)->Exec("SELECT pg_backend_pid()");
      EXPECT_TRUE(pid) << pid.error().message;
      if (pid) pids.insert(std::string(pid->Text(0, 0)));
      leases.push_back(std::move(*lease));
    }
    return pids;
  };
  const std::set<std::string> before = backendPids();
  ASSERT_EQ(before.size(), kBound);

  // The server ends the idle sessions (as an administrator or a failover would).
  ASSERT_OK(
      server_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid IN (" + [&] {
        std::string list;
        for (const std::string& pid : before) list += (list.empty() ? "" : ",") + pid;
        return list;
      }() + ")"));
  std::set<std::string> replaced;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // Terminated backends leave pg_stat_activity once gone.
    return Rows(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND backend_type = 'client backend' AND pid <> pg_backend_pid()") ==
           std::vector<std::string>{"0"};
  }));
  replaced = backendPids();
  EXPECT_EQ(replaced.size(), kBound);
  for (const std::string& pid : replaced) EXPECT_FALSE(before.contains(pid)) << pid;

  // A restart: no statement fails once the server is back.
  ASSERT_OK(server_->Restart());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        model::Result<PgResult> r = pool.Exec("SELECT 1");
        if (!r) {
          ++failures;
          ADD_FAILURE() << r.error().message;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool.Open(), kBound);

  // While the server is down a lease fails at once with the connect error; afterwards the
  // pool works again.
  ASSERT_OK(server_->Stop());
  model::Result<PgResult> down = pool.Exec("SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("failed"), std::string::npos) << down.error().message;
  ASSERT_OK(server_->StartAgain());
  ASSERT_OK(pool.Exec("SELECT 1"));
  EXPECT_LE(pool.Open(), kBound);
}

TEST_F(PgTest, MigrationsRunOnceWhenInstancesStartTogether) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "001_a.sql",
                         "CREATE TABLE IF NOT EXISTS a (id BIGSERIAL PRIMARY KEY, v TEXT);\n"
                         "CREATE INDEX IF NOT EXISTS a_v ON a (v);\n");
  testsupport::WriteFile(dir.path() / "002_b.sql",
                         "CREATE TABLE IF NOT EXISTS b (id BIGINT);\n"
                         "INSERT INTO b SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM b);\n");
  testsupport::WriteFile(dir.path() / "notes.txt", "not a migration");
  std::vector<std::unique_ptr<PgDatabase>> instances;
  for (int i = 0; i < 6; ++i) instances.push_back(std::make_unique<PgDatabase>(conninfo_, 2));
  std::vector<model::Status> outcomes(instances.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = MigratePostgres(*instances[i], dir.str()); });
  }
  for (std::thread& t : threads) t.join();
  for (const model::Status& outcome : outcomes) {
    EXPECT_TRUE(outcome) << outcome.error().message;
  }
  EXPECT_EQ(Rows("SELECT count(*) FROM b"), std::vector<std::string>{"1"});

  // A failing file stops the run with its name and cause, and does not keep the lock: the
  // next run goes ahead.
  testsupport::WriteFile(dir.path() / "003_bad.sql", "CREATE TABLE c (id BIGINT);\nSELEC 1;\n");
  model::Status bad = MigratePostgres(*instances[0], dir.str());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "failed to run migration 003_bad.sql: syntax error at or near \"SELEC\"");
  EXPECT_EQ(Rows("SELECT count(*) FROM pg_tables WHERE tablename = 'c'"),
            std::vector<std::string>{"0"});
  std::filesystem::remove(dir.path() / "003_bad.sql");
  model::Status again = MigratePostgres(*instances[1], dir.str());
  EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
// The start-up log's description names the database, host and port as connected, never the
// user or password the URL carries.
TEST_F(PgTest, DescriptionNamesDatabaseHostAndPortOnly) {
  const std::string db = conninfo_.substr(conninfo_.find("dbname=") + 7);
  const std::string name = db.substr(0, db.find(' '));
  ASSERT_TRUE(server_->Exec("CREATE ROLE describer LOGIN PASSWORD 'pw-hunter2'"));
  const std::string port = std::to_string(server_->Port());
  model::Result<std::string> described =
      DescribePostgres("postgresql://describer:pw-hunter2@127.0.0.1:" + port + "/" + name);
  ASSERT_TRUE(described) << described.error().message;
  EXPECT_EQ(*described, name + " on 127.0.0.1:" + port);
  EXPECT_FALSE(DescribePostgres("host=127.0.0.1 port=1 dbname=" + name + " connect_timeout=2"));
}

}  // namespace korvane::db
