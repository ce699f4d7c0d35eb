// Statements prepared once per connection: run by name, prepared again on a new connection,
// and readied afresh when the server no longer has them or a table changed under them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/db/postgres/pg.h"
#include "tests/support/pg_server.h"
#include "tests/support/testsupport.h"

namespace korvane::db {
namespace {

using testsupport::FreshPgDatabase;
using testsupport::PgServer;
using testsupport::SharedPgServer;

class PgPreparedTest : public ::testing::Test {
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

  PgServer* server_ = nullptr;
  std::string conninfo_;
};

constexpr std::string_view kAdd = "SELECT $1::bigint + $2::bigint";

// How often the session of `conn` prepared `sql`, and how often it ran it since, as the
// server counts them.
std::string PreparedOn(PgConnection& conn, std::string_view sql) {
  const Arg args[] = {sql};
  model::Result<PgResult> r = conn.Exec(
      "SELECT count(*) || ' ' || coalesce(sum(generic_plans + custom_plans), 0) "
      "FROM pg_prepared_statements WHERE statement = $1",
      args);
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::string(r->Text(0, 0)) : "";
}

TEST_F(PgPreparedTest, StatementsArePreparedOncePerConnectionAndAgainOnANewOne) {
  PgPool pool(conninfo_, 1);
  std::string first_pid;
  {
    model::Result<PgLease> lease = pool.Acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    for (std::int64_t i = 0; i < 20; ++i) {
      const Arg args[] = {i, std::int64_t{1000}};
      model::Result<PgResult> r = (*lease)->Exec(kAdd, args);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->Int64(0, 0), i + 1000);
    }
    EXPECT_EQ(PreparedOn(**lease, kAdd), "1 20");
    // Utility statements run as they are.
    const std::size_t before = (*lease)->Prepared();
    ASSERT_OK((*lease)->Exec("LISTEN korvane_prepared_test"));
    ASSERT_OK((*lease)->Exec("SET application_name = 'prepared_test'"));
    EXPECT_EQ((*lease)->Prepared(), before);
    first_pid = std::string((*lease)->Exec("SELECT pg_backend_pid()")->Text(0, 0));
  }

  // The server ends the session: the pool's next connection prepares the statement anew.
  ASSERT_OK(server_->Exec("SELECT pg_terminate_backend(" + first_pid + ")"));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    model::Result<PgServer::Rows> rows =
        server_->Query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + first_pid);
    return rows && !rows->empty() && (*rows)[0][0] == "0";
  }));
  const Arg args[] = {std::int64_t{2}, std::int64_t{3}};
  model::Result<PgResult> again = pool.Exec(kAdd, args);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Int64(0, 0), 5);
  model::Result<PgLease> lease = pool.Acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_NE((*lease)->Exec("SELECT pg_backend_pid()")->Text(0, 0), first_pid);
  EXPECT_EQ(PreparedOn(**lease, kAdd), "1 1");

  // A transaction runs the same named statements.
  const PgStatement twice[] = {{.sql = std::string(kAdd), .args = {"4", "5"}},
                               {.sql = std::string(kAdd), .args = {"6", "7"}}};
  model::Result<std::vector<PgResult>> both = (*lease)->ExecTransaction(twice);
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ((*both)[0].Int64(0, 0), 9);
  EXPECT_EQ((*both)[1].Int64(0, 0), 13);
  EXPECT_EQ(PreparedOn(**lease, kAdd), "1 3");
}

TEST_F(PgPreparedTest, StatementsAreReadiedAgainWhenATableChangesOrTheServerDropsThem) {
  std::unique_ptr<PgConnection> conn = Connect();
  std::unique_ptr<PgConnection> other = Connect();
  ASSERT_NE(conn, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_OK(conn->ExecScript("CREATE TABLE t (a BIGINT); INSERT INTO t VALUES (1);"));
  constexpr std::string_view kAll = "SELECT * FROM t";
  const std::vector<PgStatement> in_transaction = {{.sql = std::string(kAll)}};
  auto columns = [&] {
    model::Result<PgResult> r = conn->Exec(kAll);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->Columns() : -1;
  };
  auto columnsInTransaction = [&] {
    model::Result<std::vector<PgResult>> r = conn->ExecTransaction(in_transaction);
    EXPECT_TRUE(r) << r.error().message;
    return r && r->size() == 1 ? (*r)[0].Columns() : -1;
  };
  EXPECT_EQ(columns(), 1);
  EXPECT_EQ(columnsInTransaction(), 1);

  // Another session changes the table the prepared statement reads (a migration would).
  ASSERT_OK(other->Exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'"));
  EXPECT_EQ(columns(), 2);
  ASSERT_OK(other->Exec("ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'y'"));
  EXPECT_EQ(columnsInTransaction(), 3);

  // The session's statements are dropped behind the cache's back.
  ASSERT_OK(conn->Exec("DEALLOCATE ALL"));
  EXPECT_EQ(columns(), 3);
  ASSERT_OK(conn->Exec("DEALLOCATE ALL"));
  EXPECT_EQ(columnsInTransaction(), 3);
  EXPECT_TRUE(conn->Healthy());
}

}  // namespace
}  // namespace korvane::db
