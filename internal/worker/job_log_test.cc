#include "internal/worker/job_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/executor/exec.h"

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

std::shared_ptr<const events::Event> statusEvent(std::int64_t id, std::string_view type,
                                                 std::optional<std::string> error = {}) {
  return std::make_shared<const events::Event>(events::NewRepoEvent(
      model::Repo{.id = id, .status = "x", .last_error = std::move(error)}, std::string(type)));
}

TEST(JobLogTest, JobLinesFromItsStartWithTheStatusLines) {
  JobLog log;
  EXPECT_FALSE(log.Job(5));
  log.Record(events::MakeLogEvent(5, "before any job", "stream", "stdout"));
  EXPECT_FALSE(log.Job(5));  // lines outside a job belong to none

  auto started = statusEvent(5, "deploy_started");
  auto out = events::MakeLogEvent(5, "Step 1/2 \xff", "stream", "stdout");
  auto err = events::MakeLogEvent(5, "warning", "stream", "stderr");
  auto kube = events::MakeLogEvent(5, "deployment.apps/x configured", "source", "kubectl");
  auto failed = statusEvent(5, "deploy_error", "kubectl apply failed: exit status 1");
  const events::EventPtr batch[] = {started, out, err, kube};
  log.Record(batch);
  std::optional<JobText> job = log.Job(5);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->running);
  EXPECT_EQ(job->started_at, started->timestamp);
  log.Record(failed);
  log.Record(events::MakeLogEvent(5, "after the job", "stream", "stdout"));
  job = log.Job(5, started.get());
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->running);
  auto t = [](const events::EventPtr& e) { return model::FormatRFC3339(e->timestamp); };
  EXPECT_EQ(job->text, t(started) + " status deploying\n" + t(out) + " stdout Step 1/2 \xff\n" +
                           t(err) + " stderr warning\n" + t(kube) +
                           " kubectl deployment.apps/x configured\n" + t(failed) +
                           " status err: kubectl apply failed: exit status 1\n");

  // A new job starts afresh; asking for the old one by its start finds nothing.
  auto again = statusEvent(5, "deploy_started");
  log.Record(again);
  EXPECT_FALSE(log.Job(5, started.get()));
  job = log.Job(5, again.get());
  ASSERT_TRUE(job);
  EXPECT_EQ(job->text, t(again) + " status deploying\n");
  auto done = statusEvent(5, "deploy_success");
  log.Record(done);
  EXPECT_EQ(log.Job(5)->text, t(again) + " status deploying\n" + t(done) + " status deployed\n");
}

// An app's variables changing while its job runs: not a line of the job, nor its end.
TEST(JobLogTest, EnvUpdatedIsNoPartOfAJob) {
  JobLog log;
  auto started = statusEvent(6, "deploy_started");
  log.Record(started);
  log.Record(std::make_shared<const events::Event>(
      events::NewEvent("env_updated", 6, events::Data{{"names", "A,B"}})));
  std::optional<JobText> job = log.Job(6);
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->running);
  EXPECT_EQ(job->text, model::FormatRFC3339(started->timestamp) + " status deploying\n");
  EXPECT_EQ(log.LastStatus(6)->type, "deploy_started");
}

TEST(JobLogTest, JobKeepsTheLastLinesWithinBothBounds) {
  struct Case {
    std::size_t lines;
    std::size_t message_size;
    std::size_t want_left_out;  // of the start line and the log lines
  };
  const Case cases[] = {
      {1500, 10, 501},      // the line bound: the last 1,000 lines
      {999, 10, 0},         // with the start line exactly 1,000: nothing left out
      {40, 16 * 1024, 26},  // the byte bound: 15 lines of 16 KiB fit in 256 KiB
      {1, 300 * 1024, 1},   // one line above the byte bound is kept alone
  };
  std::int64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    JobLog log;
    ++id;
    log.Record(statusEvent(id, "deploy_started"));
    for (std::size_t i = 0; i < c.lines; ++i) {
      std::string message = std::to_string(i);
      message.resize(c.message_size, '.');
      log.Record(events::MakeLogEvent(id, message, "stream", "stdout"));
    }
    const std::string text = log.Job(id)->text;
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const std::size_t total = c.lines + 1;
    if (c.want_left_out == 0) {
      EXPECT_EQ(lines, total);
      EXPECT_EQ(text.find("left out"), std::string::npos);
      continue;
    }
    // One note, then the newest lines, the very last one included.
    EXPECT_TRUE(text.starts_with(std::to_string(c.want_left_out) + " earlier lines left out\n"))
        << text.substr(0, 80);
    EXPECT_EQ(lines, 1 + total - c.want_left_out);
    if (c.lines > 1) {
      EXPECT_LE(text.size(), JobLog::kMaxBytes);
    }
    EXPECT_NE(text.find(" stdout " + std::to_string(c.lines - 1)), std::string::npos);
  }
}

TEST(JobLogTest, WaitRecordedEndsWhenRecordedOrClosed) {
  JobLog log;
  auto done = statusEvent(3, "deploy_success");
  std::jthread recorder([&] { log.Record(done); });
  EXPECT_TRUE(log.WaitRecorded(done, std::chrono::seconds(30)));
  recorder.join();
  EXPECT_FALSE(log.WaitRecorded(statusEvent(3, "deploy_success"), std::chrono::milliseconds(1)));
  // Once closed, nothing more will come: a waiter returns at once.
  std::jthread closer([&] { log.Close(); });
  EXPECT_FALSE(log.WaitRecorded(statusEvent(3, "deploy_error"), std::chrono::hours(1)));
}

TEST(SinkDrainerTest, ConsumerGetsEveryBatchAfterTheLogHasIt) {
  auto sink = std::make_shared<events::Subscription>(8);
  JobLog log;
  std::vector<std::string> seen;  // the drainer's thread only, until Wait
  bool recorded_first = true;
  SinkDrainer drainer(sink, log, [&](std::span<const events::EventPtr> batch) {
    for (const events::EventPtr& e : batch) {
      seen.push_back(std::get<std::string>(e->data.at("message")));
      const std::vector<events::EventPtr> lines = log.Lines(e->repo_id);
      recorded_first = recorded_first && !lines.empty() && lines.back() != nullptr &&
                       std::find(lines.begin(), lines.end(), e) != lines.end();
    }
  });
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    want.push_back(std::to_string(i));
    ASSERT_TRUE(sink->Push(events::MakeLogEvent(6, want.back(), "stream", "stdout"), {},
                           std::chrono::seconds(10)));
  }
  sink->Close();
  drainer.Wait();
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(recorded_first);
  // The drainer closed the log: waiters no longer wait.
  EXPECT_FALSE(log.WaitRecorded(statusEvent(6, "deploy_success"), std::chrono::hours(1)));
}

// The job's text as the old path (events queued in the sink itself) and the lanes give it,
// each line's time put aside: the same bytes, status lines around the command lines.
TEST(SinkDrainerTest, LanesKeepTheJobTextAndOrderOfTheSinkAlone) {
  auto jobText = [](bool lanes) {
    auto hub = lanes ? std::make_shared<events::LaneHub>() : nullptr;
    auto sink = std::make_shared<events::Subscription>(
        events::kSubscriptionCapacity, hub ? hub->Waker() : std::function<void()>{});
    JobLog log;
    std::vector<std::string> types;  // the drainer's thread only, until Wait
    SinkDrainer drainer(
        sink, log,
        [&](std::span<const events::EventPtr> batch) {
          for (const events::EventPtr& e : batch) types.push_back(e->type);
        },
        hub);
    auto started = statusEvent(7, "deploy_started");
    auto done = statusEvent(7, "deploy_success");
    EXPECT_TRUE(sink->Push(started, {}, std::chrono::seconds(10)));
    EXPECT_TRUE(executor::RunCmd({}, *sink, 7, "sh",
                                 {"-c",
                                  "i=0; while [ $i -lt 900 ]; do echo \"out $i <\\\">\"; "
                                  "i=$((i+1)); done; printf 'cr\\r\\nlast'"}));
    EXPECT_TRUE(executor::RunCmd({}, *sink, 7, "sh", {"-c", "echo e1 >&2; echo e2 >&2"}));
    EXPECT_TRUE(sink->Push(done, {}, std::chrono::seconds(10)));
    EXPECT_TRUE(log.WaitRecorded(done, std::chrono::seconds(30)));
    std::optional<JobText> job = log.Job(7, started.get());
    sink->Close();
    drainer.Wait();
    EXPECT_EQ(types.front(), "deploy_started");
    EXPECT_EQ(types.back(), "deploy_success");
    EXPECT_EQ(types.size(), 1u + 902 + 2 + 1);
    // "<time> rest" per line: the time is put aside.
    std::string text;
    std::string_view rest = job ? std::string_view(job->text) : std::string_view();
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      const std::string_view one = rest.substr(0, lf);
      text += one.substr(one.find(' ') + 1);
      text += '\n';
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    }
    return text;
  };
  std::string want = "status deploying\n";
  for (int i = 0; i < 900; ++i) want += "stdout out " + std::to_string(i) + " <\">\n";
  want += "stdout cr\nstdout last\nstderr e1\nstderr e2\nstatus deployed\n";
  EXPECT_EQ(jobText(false), want);
  EXPECT_EQ(jobText(true), want);
}

}  // namespace
}  // namespace korvane::worker
