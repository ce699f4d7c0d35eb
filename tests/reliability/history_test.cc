// The deployment history across restarts: a finished deployment keeps its row and its log
// after SIGTERM, and a deployment cut off by SIGKILL is marked interrupted at the next start
// with the lines it had saved while it ran.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/reliability/harness.h"

namespace korvane::reliability {
namespace {

namespace fs = std::filesystem;

std::string get(const Service& svc, const std::string& target) {
  std::optional<Reply> r = Request(svc.port(), "GET", target);
  if (!r) return "<no reply>";
  return std::to_string(r->status) + " " + r->body;
}

// The stored log of deployment `number`, read from the database file, byte for byte;
// "<null>" or the error when there is none.
std::string storedLog(const fs::path& db, std::int64_t id, std::int64_t number) {
  sqlite3* raw = nullptr;
  std::string out = "<open failed>";
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT log FROM deployments WHERE repo_id = " + std::to_string(id) +
                            " AND number = " + std::to_string(number);
    out = "<prepare failed>";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      out = "<no row>";
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
        out = bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))
                    : "<null>";
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(raw);
  return out;
}

// The "state" of deployment `number` in the listing (which is newest first).
std::string stateOf(const Service& svc, std::int64_t id, std::int64_t number) {
  const std::string body = get(svc, "/api/repos/" + std::to_string(id) + "/deployments");
  const std::string key = "{\"number\":" + std::to_string(number) + ",\"kind\":\"build\",";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) return "<absent> " + body;
  return testsupport::Field(body.substr(at, body.find('}', at) - at + 1), "state");
}

TEST(HistoryTest, FinishedDeploymentAndItsLogSurviveARestart) {
  Service svc;
  svc.Tool("docker", "echo \"docker $1 line one\"\necho \"docker $1 line two\" >&2\nexit 0");
  const std::string url = testsupport::MakeBareRepo(svc.dir() / "app.git");
  const std::int64_t id = testsupport::UniqueRepoID();
  PlantRow(svc.dbPath(), id, url, "need_to_deploy");
  ASSERT_TRUE(svc.StartHealthy()) << svc.Log();
  ASSERT_TRUE(testsupport::WaitFor([&] { return stateOf(svc, id, 1) == "succeeded"; }, 30s))
      << stateOf(svc, id, 1) << svc.Log();
  const std::string base = "/api/repos/" + std::to_string(id) + "/deployments";
  const std::string listed = get(svc, base);
  const std::string log = get(svc, base + "/1/log");
  EXPECT_EQ(svc.Stop(), 0);

  ASSERT_TRUE(svc.StartHealthy()) << svc.Log();
  EXPECT_EQ(get(svc, base), listed);
  EXPECT_EQ(get(svc, base + "/1/log"), log);
  EXPECT_EQ(get(svc, base + "/latest/log"), log);
  EXPECT_NE(log.find(" stdout docker build line one\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stderr docker push line two\n"), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("200 ")) << log;
  EXPECT_NE(log.find(" status deploying\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(" status deployed\n")) << log;
  EXPECT_EQ(testsupport::Field(listed.substr(listed.find('{')), "image_tag"),
            "korvane/app-" + std::to_string(id) + ":latest");
  EXPECT_TRUE(svc.Healthy());
  std::error_code ec;
  fs::remove_all("/tmp/repo-" + std::to_string(id), ec);
}

TEST(HistoryTest, DeploymentKilledDuringTheBuildIsInterruptedWithItsLinesSoFar) {
  Service svc;
  const std::string d = svc.dir().string();
  // With the marker present, the build prints its lines (one with a carriage return and
  // U+2028 in it) and sleeps until killed.
  svc.Tool("docker",
           "echo \"docker $1 started\"\n"
           "printf 'odd \\r cr \\342\\200\\250 ls\\n' >&2\n"
           "echo $$ > '" +
               d +
               "/'$1.pid\n"
               "if [ -f '" +
               d + "/'$1.sleep ]; then exec sleep 60; fi\nexit 0");
  const std::string url = testsupport::MakeBareRepo(svc.dir() / "shop.git");
  const std::int64_t id = testsupport::UniqueRepoID();
  PlantRow(svc.dbPath(), id, url, "need_to_deploy");
  testsupport::WriteFile(svc.dir() / "build.sleep", "");
  ASSERT_TRUE(svc.StartHealthy()) << svc.Log();
  const fs::path pid_file = svc.dir() / "build.pid";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 30s))
      << svc.Log();
  const std::string base = "/api/repos/" + std::to_string(id) + "/deployments";
  EXPECT_EQ(stateOf(svc, id, 1), "running");
  // While it runs, the log is the lines so far.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return get(svc, base + "/latest/log").find(" stdout docker build started\n") !=
               std::string::npos;
      },
      10s))
      << get(svc, base + "/latest/log");
  EXPECT_NE(get(svc, base).find("\"finished_at\":null"), std::string::npos);
  // The lines reach the row while the job runs (within about a second), not only at its end.
  std::string saved;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        saved = storedLog(svc.dbPath(), id, 1);
        return saved.find(" stderr odd \r cr \xE2\x80\xA8 ls\n") != std::string::npos;
      },
      10s))
      << saved;
  svc.Kill();
  ::kill(std::stoi(testsupport::ReadFile(pid_file)), SIGKILL);  // the orphaned stand-in
  fs::remove(svc.dir() / "build.sleep");

  ASSERT_TRUE(svc.StartHealthy()) << svc.Log();
  ASSERT_TRUE(testsupport::WaitFor([&] { return stateOf(svc, id, 2) == "succeeded"; }, 30s))
      << get(svc, base) << svc.Log();
  EXPECT_EQ(stateOf(svc, id, 1), "interrupted");
  // Its lines so far, then the note.
  const std::string log = get(svc, base + "/1/log");
  EXPECT_EQ(log, "200 " + saved +
                     "korvane stopped during this deployment; its later lines were not saved\n");
  EXPECT_NE(log.find(" status deploying\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stdout docker build started\n"), std::string::npos) << log;
  const std::string listed = get(svc, base);
  EXPECT_EQ(listed.find("\"finished_at\":null"), std::string::npos) << listed;
  EXPECT_NE(svc.Log().find("Recovered 1 interrupted deployments"), std::string::npos);
  std::error_code ec;
  fs::remove_all("/tmp/repo-" + std::to_string(id), ec);
}

}  // namespace
}  // namespace korvane::reliability
