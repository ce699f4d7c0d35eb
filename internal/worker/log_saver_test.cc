#include "internal/worker/log_saver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/store.h"
#include "tests/support/testsupport.h"

namespace korvane::worker {
namespace {

using namespace std::chrono_literals;

events::EventPtr statusOf(std::int64_t repo_id, std::string_view type) {
  return std::make_shared<const events::Event>(
      events::NewRepoEvent(model::Repo{.id = repo_id, .status = "deploying"}, std::string(type)));
}

// A running deployments row in a real SQLite file and the job log its lines go through.
class LogSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Open(dir_.str() + "/test.db");
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
    row_.repo_id = 7;
    ASSERT_OK(db_->Deployments().Open(row_));
  }

  std::string stored() const {
    model::Result<std::optional<db::Deployment>> d = db_->Deployments().Latest(7);
    return d && *d && (*d)->log ? *(*d)->log : std::string("<none>");
  }

  testsupport::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  db::Deployment row_;
  JobLog log_;
};

TEST_F(LogSaverTest, TheLinesSoFarReachTheRowWhileTheJobRunsAndTheCloseHasTheLastWord) {
  // The job log holds an earlier job of the repository: its lines are not this row's.
  log_.Record(statusOf(7, events::kDeployStarted));
  log_.Record(events::MakeLogEvent(7, "an earlier job", "stream", "stdout"));
  log_.Record(statusOf(7, events::kDeploySuccess));
  db::Deployment opened{.repo_id = 7};
  ASSERT_OK(db_->Deployments().Open(opened));
  LogSaver saver(log_, *db_, opened.id, 7, opened.started_at);

  log_.Record(statusOf(7, events::kDeployStarted));
  for (int i = 0; i < 3; ++i) {
    log_.Record(
        events::MakeLogEvent(7, "step " + std::to_string(i) + "\r\xff", "stream", "stdout"));
  }
  // A trickle is written within about a second.
  EXPECT_TRUE(testsupport::WaitFor([&] { return stored() == log_.Job(7)->text; }, 10s)) << stored();
  EXPECT_NE(stored().find(" stdout step 2\r\xff\n"), std::string::npos);
  EXPECT_EQ(stored().find("an earlier job"), std::string::npos);

  // A burst past 64 KiB: the row follows, within the job log's bounds.
  const std::string pad(1000, 'p');
  std::vector<events::EventPtr> burst;
  for (int i = 0; i < 300; ++i) {
    burst.push_back(
        events::MakeLogEvent(7, "burst " + std::to_string(i) + pad, "stream", "stderr"));
  }
  log_.Record(burst);
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return stored().find("burst 299" + pad + "\n") != std::string::npos; }, 10s));
  EXPECT_EQ(stored(), log_.Job(7)->text);

  // The job ends: the saver leaves the row to the close, which writes the final log.
  log_.Record(statusOf(7, events::kDeploySuccess));
  opened.state = std::string(db::kDeploymentSucceeded);
  opened.log = "final\n";
  ASSERT_OK(db_->Deployments().Close(opened));
  log_.Record(events::MakeLogEvent(7, "after", "stream", "stdout"));
  saver.Stop();
  EXPECT_EQ(stored(), "final\n");
}

TEST_F(LogSaverTest, StopsPromptlyWithOrWithoutLinesAndWhenTheLogCloses) {
  {
    LogSaver idle(log_, *db_, row_.id, 7, row_.started_at);
    const auto t = std::chrono::steady_clock::now();
    idle.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);
  }
  EXPECT_EQ(stored(), "<none>");  // nothing came, nothing written
  LogSaver saver(log_, *db_, row_.id, 7, row_.started_at);
  log_.Record(statusOf(7, events::kDeployStarted));
  log_.Close();  // shutdown: the saver's thread ends by itself
  saver.Stop();
}

TEST(JobLogLineFormTest, EveryEventIsOneLineWhateverItsBytes) {
  JobLog log;
  const std::vector<std::string> messages = {"carriage\rreturn",
                                             std::string("nul\0byte", 8),
                                             "line\xE2\x80\xA8separator",
                                             "paragraph\xE2\x80\xA9separator",
                                             "invalid \xff\xfe utf-8 \xC3",
                                             ""};
  auto started = statusOf(9, events::kDeployStarted);
  log.Record(started);
  for (const std::string& m : messages) log.Record(events::MakeLogEvent(9, m, "stream", "stdout"));
  log.Record(std::make_shared<const events::Event>(
      events::NewRepoEvent(model::Repo{.id = 9, .status = "err", .last_error = "first\nsecond\n"},
                           std::string(events::kDeployError))));
  const std::string text = log.Job(9)->text;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    ASSERT_NE(lf, std::string::npos);
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), messages.size() + 2);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& line = lines[i + 1];
    const std::size_t blank = line.find(' ');
    EXPECT_EQ(line.substr(blank), " stdout " + messages[i]) << i;
  }
  EXPECT_TRUE(lines.back().ends_with(" status err: first\\nsecond\\n")) << lines.back();
}

}  // namespace
}  // namespace korvane::worker
