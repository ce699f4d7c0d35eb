#include "internal/worker/job_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace korvane::worker {
namespace {

TEST(JobLogTest, KeepsTheLatestLinesAndStatusPerRepository) {
  JobLog log;
  for (int i = 0; i < 1005; ++i) {
    events::Event e = events::NewLogEvent(1, "line " + std::to_string(i));
    log.Record(std::make_shared<const events::Event>(std::move(e)));
  }
  log.Record(std::make_shared<const events::Event>(
      events::NewRepoEvent(model::Repo{.id = 1, .status = "deployed"}, "deploy_success")));
  const auto lines = log.Lines(1);
  ASSERT_EQ(lines.size(), JobLog::kMaxLines);
  EXPECT_EQ(std::get<std::string>(lines.front()->data.at("message")), "line 5");
  EXPECT_EQ(log.LastStatus(1)->type, "deploy_success");
  EXPECT_TRUE(log.Lines(2).empty());
  EXPECT_EQ(log.LastStatus(2), nullptr);

  // The byte bound holds for long lines too.
  for (int i = 0; i < 40; ++i) {
    log.Record(
        std::make_shared<const events::Event>(events::NewLogEvent(3, std::string(64 * 1024, 'x'))));
  }
  EXPECT_LE(log.Lines(3).size() * 64 * 1024, JobLog::kMaxBytes);
}

TEST(JobLogTest, KeepsPipelineEventsOnlyAndABoundedNumberOfRepositories) {
  JobLog log;
  log.Record(std::make_shared<const events::Event>(
      events::NewRepoEvent(model::Repo{.id = 1, .status = "need_to_deploy"}, "repo_created")));
  EXPECT_EQ(log.LastStatus(1), nullptr);  // the database has it
  for (std::int64_t id = 0; id <= static_cast<std::int64_t>(JobLog::kMaxRepos); ++id) {
    log.Record(std::make_shared<const events::Event>(events::NewLogEvent(id, "x")));
    if (id == 10) log.Record(std::make_shared<const events::Event>(events::NewLogEvent(0, "y")));
  }
  EXPECT_EQ(log.Lines(0).size(), 2u);  // active again late: kept
  EXPECT_TRUE(log.Lines(1).empty());   // least recently active: forgotten
  EXPECT_EQ(log.Lines(static_cast<std::int64_t>(JobLog::kMaxRepos)).size(), 1u);
}

TEST(JobLogTest, LastStatusKeepsWhatAReaderNeedsNotTheEvent) {
  JobLog log;
  const std::string big_user(200 * 1024, 'u');
  auto event = std::make_shared<const events::Event>(
      events::NewRepoEvent(model::Repo{.id = 9,
                                       .repo_url = "https://h/" + std::string(1000, 'r'),
                                       .status = "err",
                                       .user_id = big_user,
                                       .image_tag = "korvane/r-9:latest",
                                       .last_error = "docker push failed: exit status 1"},
                           "deploy_error"));
  const std::weak_ptr<const events::Event> watch = event;
  const model::Time made = event->timestamp;
  log.Record(event);
  event.reset();
  // Neither the event nor its record copy (with the user id and URL) stays behind.
  EXPECT_TRUE(watch.expired());
  const auto status = log.LastStatus(9);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->type, "deploy_error");
  EXPECT_EQ(status->status, "err");
  EXPECT_EQ(status->last_error, "docker push failed: exit status 1");
  EXPECT_EQ(status->image_tag, "korvane/r-9:latest");
  EXPECT_EQ(status->at, made);

  // A later status replaces it whole, cleared fields included.
  log.Record(std::make_shared<const events::Event>(events::NewRepoEvent(
      model::Repo{.id = 9, .status = "deploying", .user_id = big_user}, "deploy_started")));
  EXPECT_EQ(log.LastStatus(9)->status, "deploying");
  EXPECT_EQ(log.LastStatus(9)->last_error, std::nullopt);
  EXPECT_EQ(log.LastStatus(9)->image_tag, std::nullopt);
}

TEST(SinkDrainerTest, DrainsUntilClosed) {
  auto sink = std::make_shared<events::Subscription>(2);
  JobLog log;
  SinkDrainer drainer(sink, log);
  for (int i = 0; i < 50; ++i) {  // far more than the capacity: the drainer makes room
    ASSERT_TRUE(sink->Push(std::make_shared<const events::Event>(events::NewLogEvent(4, "x")), {},
                           std::chrono::seconds(10)));
  }
  sink->Close();
  drainer.Wait();
  EXPECT_EQ(log.Lines(4).size(), 50u);
}

}  // namespace
}  // namespace korvane::worker
