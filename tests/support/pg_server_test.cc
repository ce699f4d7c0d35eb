/*
 * Runs PgServer against real PostgreSQL processes, from start to removal. Start and failure cases
 * use servers of their own, while the restart and naming tests use the shared one, so the restart
 * test has to bring it up again before it ends. Checks read the database back through Query, with
 * One turning an error, a wrong shape or a NULL into text that an assertion can print. Tests that
 * depend on the environment change it through ScopedEnv before they call Start.
 */
#include "tests/support/pg_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/testsupport.h"

namespace korvane::testsupport {
namespace {

// True while `pid` names a live process (a zombie that nobody reaps counts as gone).
bool Alive(pid_t pid) {
  // Signal 0 is not delivered, it just tests for the process. EPERM still means the process
  // exists, so ESRCH alone counts as gone.
  if (::kill(pid, 0) != 0) return errno != ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  // The state is the third field when split at blanks, which holds while the command name has
  // none, as in "(postgres)".
  stat >> pid_field >> comm >> state;
  return state != "Z" && state != "X";
}

// The markers in angle brackets keep a failed query from passing for a value: EXPECT_EQ then
// prints the server's own message.
std::string One(const PgServer& server, std::string_view sql, std::string_view db = "korvane") {
  model::Result<PgServer::Rows> rows = server.Query(sql, db);
  if (!rows) return "<error: " + rows.error().message + ">";
  if (rows->size() != 1 || rows->front().size() != 1) return "<not one value>";
  return rows->front().front().value_or("<null>");
}

TEST(PgServer, StartsUnprivilegedServerWithKorvaneDatabaseAndStopsWithoutTrace) {
  model::Result<std::unique_ptr<PgServer>> started = PgServer::Start();
  ASSERT_TRUE(started) << started.error().message;
  PgServer& server = **started;
  // Copied now because `server` dangles once the object is destroyed below, and both values are
  // needed after that.
  const pid_t pid = server.PostmasterPid();
  const std::string dir = server.Dir();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Alive(pid));

  EXPECT_EQ(server.Conninfo(), "host=127.0.0.1 port=" + std::to_string(server.Port()) +
                                   " dbname=korvane user=korvane");
  EXPECT_EQ(One(server, "SELECT current_database() || ' ' || current_user"), "korvane korvane");
  // The number looks like 150000, so its first two digits are the major version.
  EXPECT_EQ(One(server, "SHOW server_version_num").substr(0, 2), "15");
  EXPECT_EQ(One(server, "SHOW fsync"), "on");
  EXPECT_EQ(One(server, "SHOW listen_addresses"), "127.0.0.1");
  EXPECT_EQ(One(server,
                "SELECT pg_encoding_to_char(encoding) || ' ' || datcollate FROM "
                "pg_database WHERE datname = 'korvane'"),
            "UTF8 C");
  // Root may not run the server: its process belongs to someone else then.
  if (::geteuid() == 0) {
    // The owner of /proc/<pid> is the user the process runs as.
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u);
  }

  started->reset();
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }, std::chrono::seconds(10)));
  EXPECT_FALSE(Exists(dir));
}

TEST(PgServer, RestartAndStopKeepPortAndData) {
  PgServer* server = SharedPgServer();
  ASSERT_NE(server, nullptr);
  const std::string db = "restart_keeps";
  // The shared server keeps its databases and a second creation fails, so the name must not be
  // used by another test in this binary.
  ASSERT_OK(server->CreateDatabase(db));
  ASSERT_OK(server->Exec("CREATE TABLE kept (v TEXT); INSERT INTO kept VALUES ('before')", db));
  const int port = server->Port();
  const pid_t first = server->PostmasterPid();

  ASSERT_OK(server->Restart());
  EXPECT_EQ(server->Port(), port);
  // A new process ID shows that the server really went down in between.
  EXPECT_NE(server->PostmasterPid(), first);
  EXPECT_EQ(One(*server, "SELECT string_agg(v, ',') FROM kept", db), "before");

  ASSERT_OK(server->Stop());
  EXPECT_FALSE(server->Running());
  model::Status down = server->Exec("SELECT 1", db);
  ASSERT_FALSE(down);
  // Looking for "connect" tells a refused connection from an SQL error.
  EXPECT_NE(down.error().message.find("connect"), std::string::npos) << down.error().message;

  ASSERT_OK(server->StartAgain());
  ASSERT_OK(server->Exec("INSERT INTO kept VALUES ('after')", db));
  EXPECT_EQ(One(*server, "SELECT string_agg(v, ',' ORDER BY v) FROM kept", db), "after,before");
}

TEST(PgServer, FreshDatabasesAreSeparateAndNamesAreChecked) {
  PgServer* server = SharedPgServer();
  ASSERT_NE(server, nullptr);
  const std::string a = FreshPgDatabase();
  const std::string b = FreshPgDatabase();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);

  ASSERT_OK(server->CreateDatabase("plain_name_1"));
  model::Result<std::string> again = server->CreateDatabase("plain_name_1");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already exists"), std::string::npos)
      << again.error().message;
  // An overlong name is refused because PostgreSQL cuts identifiers to 63 bytes, so two long names
  // could mean the same database.
  for (const char* bad :
       {"", "Upper", "semi;colon", "quote\"d",
        "a_name_that_is_longer_than_sixty_three_characters_which_postgres_cuts"}) {
    EXPECT_FALSE(server->CreateDatabase(bad)) << bad;
  }
}

// A cluster copied from the kept one shares its system identifier; initdb makes a new one.
std::string SystemId(const PgServer& server) {
  return One(server, "SELECT system_identifier FROM pg_control_system()");
}

TEST(PgServer, LaterServersStartFromAKeptClusterOnlyInAPrivateDirectory) {
  TempDir tmp;
  ::chmod(tmp.str().c_str(), 0755);  // the server's user must reach its directory inside
  // Points GoogleTest's temp dir into tmp, so the kept cluster starts out absent. Declared after
  // tmp, it is undone before tmp is removed.
  ScopedEnv tmpdir("TEST_TMPDIR", tmp.str() + "/");
  // Must be the path Start itself uses, or the IDs compared at the end would still match.
  const std::string cache = tmp.str() + "/korvane-pg-cache-" + std::to_string(::geteuid());

  std::string first_id;
  for (int i = 0; i < 2; ++i) {
    // The server dies at the end of each pass, so the second pass shows that the kept cluster
    // outlives it.
    model::Result<std::unique_ptr<PgServer>> server = PgServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    EXPECT_EQ(One(**server, "SELECT current_user"), "korvane");
    const std::string id = SystemId(**server);
    if (i == 0) first_id = id;
    EXPECT_EQ(id, first_id);  // the second one is the kept cluster's copy
    // A copy works on its own: what one server wrote is not in the next.
    EXPECT_EQ(One(**server, "SELECT count(*) FROM pg_tables WHERE tablename = 'only_here'"), "0");
    ASSERT_OK((*server)->Exec("CREATE TABLE only_here (v INT)"));
  }

  // Someone else's directory, or one others may enter, is not trusted.
  std::filesystem::remove_all(cache);
  // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), so chmod sets it again.
  ASSERT_EQ(::mkdir(cache.c_str(), 0777), 0);
  ::chmod(cache.c_str(), 0777);
  std::string ids[2];
  for (std::string& id : ids) {
    model::Result<std::unique_ptr<PgServer>> server = PgServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    id = SystemId(**server);
  }
  // Different IDs mean two separate initdb runs; the empty directory shows that nothing was stored
  // there either.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(std::filesystem::is_empty(cache));
}

TEST(PgServer, StartFailureNamesTheStepAndItsOutput) {
  ScopedEnv bindir("PG_BINDIR", "/nonexistent/pg/bin");
  model::Result<std::unique_ptr<PgServer>> started = PgServer::Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("initdb"), std::string::npos) << started.error().message;
  EXPECT_NE(started.error().message.find("/nonexistent/pg/bin"), std::string::npos)
      << started.error().message;
}

}  // namespace
}  // namespace korvane::testsupport
