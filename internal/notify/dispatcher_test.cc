#include "internal/notify/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/hook_secrets.h"
#include "internal/metrics/metrics.h"
#include "internal/notify/message.h"
#include "tests/support/receiver.h"
#include "tests/support/testsupport.h"

namespace korvane::notify {
namespace {

using namespace std::chrono_literals;
using testsupport::Received;
using testsupport::Receiver;
using testsupport::Response;

TEST(RetryDelayTest, DoublesFromTheBaseUpToTheCapWithJitterOffTheTop) {
  EXPECT_EQ(RetryDelay(10s, 1, 0.0), 10s);
  EXPECT_EQ(RetryDelay(10s, 2, 0.0), 20s);
  EXPECT_EQ(RetryDelay(10s, 3, 0.0), 40s);
  EXPECT_EQ(RetryDelay(10s, 9, 0.0), 2560s);
  EXPECT_EQ(RetryDelay(10s, 10, 0.0), 1h);  // 5120 s held at the hour
  EXPECT_EQ(RetryDelay(10s, 500, 0.0), 1h);
  EXPECT_EQ(RetryDelay(10s, 1, 1.0), 5s);  // at most half taken off
  EXPECT_EQ(RetryDelay(10s, 500, 0.5), 45min);
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::Open(migrated_.str());
    ASSERT_OK(db::Migrate(*db_, testsupport::MigrationsDir().string()));
  }
  void TearDown() override {
    dispatcher_.reset();
    db_->Close();
  }

  model::Repo repo() {
    model::Repo r{.repo_url = "https://example.com/acme/app.git",
                  .status = "need_to_deploy",
                  .user_id = "u",
                  .type = "nodejs"};
    EXPECT_TRUE(db_->Repos().Create(r).has_value());
    return r;
  }
  db::Subscription subscribe(std::int64_t repo_id, const std::string& url,
                             const std::string& secret = "k") {
    db::Subscription s{.repo_id = repo_id,
                       .url = url,
                       .events = {"*"},
                       .format = "json",
                       .secret = db::SealHookSecret(secret, "", repo_id).value()};
    EXPECT_TRUE(db_->Notifications().Subscribe(s).has_value());
    return s;
  }
  void event(model::Repo& r, std::string_view type) {
    const db::Notice n{.event = type};
    ASSERT_OK(db_->Repos().Update(r, &n));
  }
  void start(std::chrono::milliseconds base = 50ms) {
    dispatcher_ = std::make_unique<Dispatcher>(
        db_->Notifications(),
        DispatcherOptions{.instance = "test", .retry_base = base, .timeout = 5s, .poll = 10ms});
    ASSERT_OK(dispatcher_->Start());
  }

  testsupport::MigratedDatabase migrated_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, DeliversSignedAndRecordsTheOutcome) {
  Receiver receiver;
  model::Repo r = repo();
  const db::Subscription s = subscribe(r.id, receiver.URL(), "t0p-secret");
  event(r, "repo_updated");
  start();
  ASSERT_TRUE(receiver.WaitFor(1));
  const Received got = receiver.Requests()[0];
  EXPECT_EQ(got.headers.at("x-korvane-event"), "repo_updated");
  EXPECT_EQ(got.headers.at("x-korvane-signature-256"), Signature("t0p-secret", got.body));
  EXPECT_NE(got.body.find("\"id\":\"" + got.headers.at("x-korvane-delivery") + "\""),
            std::string::npos);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto d = db_->Notifications().Deliveries(s.id, 50);
    return d && d->size() == 1 && (*d)[0].state == "delivered";
  }));
  const db::Delivery d = db_->Notifications().Deliveries(s.id, 50).value()[0];
  EXPECT_EQ(d.status_code, 200);
  EXPECT_EQ(d.attempts, 1);
}

TEST_F(DispatcherTest, RetriesWithGrowingWaitsUntilDelivered) {
  Receiver receiver;
  std::atomic<int> calls = 0;
  receiver.Answer([&](const Received&) {
    return Response{.status = ++calls <= 3 ? 503 : 200, .body = "busy"};
  });
  model::Repo r = repo();
  const db::Subscription s = subscribe(r.id, receiver.URL());
  event(r, "deploy_started");
  start(200ms);
  ASSERT_TRUE(receiver.WaitFor(4));
  const std::vector<Received> got = receiver.Requests();
  // Waits of 200, 400 and 800 ms, less at most half for jitter, and never more than the wait
  // itself plus the time to notice it.
  const std::chrono::milliseconds floor[] = {100ms, 200ms, 400ms};
  const std::chrono::milliseconds ceiling[] = {700ms, 900ms, 1300ms};
  for (std::size_t i = 1; i < got.size(); ++i) {
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(got[i].at - got[i - 1].at);
    EXPECT_GE(gap, floor[i - 1]) << i;
    EXPECT_LE(gap, ceiling[i - 1]) << i;
    EXPECT_EQ(got[i].headers.at("x-korvane-delivery"), got[0].headers.at("x-korvane-delivery"));
    EXPECT_EQ(got[i].body, got[0].body);  // the same bytes every time
  }
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto d = db_->Notifications().Deliveries(s.id, 50);
    return d && d->size() == 1 && (*d)[0].state == "delivered" && (*d)[0].attempts == 4;
  }));
}

TEST_F(DispatcherTest, GivesUpAfterTheHorizon) {
  Receiver receiver;
  receiver.Answer([](const Received&) { return Response{.status = 500}; });
  model::Repo r = repo();
  const db::Subscription s = subscribe(r.id, receiver.URL());
  event(r, "deploy_error");
  start(1ms);  // given up 8.64 s after the event
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        auto d = db_->Notifications().Deliveries(s.id, 50);
        return d && d->size() == 1 && (*d)[0].state == "failed";
      },
      20s));
  EXPECT_GT(receiver.Requests().size(), 5u);
}

TEST_F(DispatcherTest, OneSubscriptionInOrderAndASlowOneHoldsUpNoOther) {
  Receiver slow;
  slow.Answer([](const Received&) { return Response{.status = 200, .delay = 800ms}; });
  Receiver quick;
  model::Repo a = repo();
  model::Repo b = repo();
  subscribe(a.id, slow.URL());
  subscribe(b.id, quick.URL());
  for (int i = 0; i < 2; ++i) event(a, "repo_updated");
  for (int i = 0; i < 5; ++i) event(b, "repo_updated");
  const auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(quick.WaitFor(5));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 750ms);  // while the slow one waits
  ASSERT_TRUE(slow.WaitFor(2));
  // In the order of the events: the outbox's ids rise with them.
  std::vector<std::string> sent;
  for (const Received& got : quick.Requests()) sent.push_back(got.headers.at("x-korvane-delivery"));
  std::vector<std::string> stored;
  const std::vector<db::Delivery> rows = db_->Notifications().Deliveries(2, 50).value();
  for (const db::Delivery& d : rows) {
    stored.insert(stored.begin(), d.delivery_id);
  }
  EXPECT_EQ(sent, stored);
}

TEST_F(DispatcherTest, AQueueBeyondItsCapLosesItsOldestAndCountsThem) {
  Receiver hung(nullptr, 1);
  hung.Answer([](const Received&) { return Response{.status = 200, .delay = 2s}; });
  model::Repo r = repo();
  const db::Subscription s = subscribe(r.id, hung.URL());
  // 10,005 pending deliveries, planted in one statement.
  ASSERT_OK(db_->ExecBatch(
      "INSERT INTO notification_outbox (subscription_id, delivery_id, event, repo_id, repo_url, "
      "user_id, status, event_time, written_at, next_attempt_at) "
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 10005) "
      "SELECT " +
      std::to_string(s.id) + ", 'd' || x, 'repo_updated', " + std::to_string(r.id) +
      ", 'https://example.com/a.git', 'u', 'deployed', '2027-01-03T00:00:00Z', " +
      "CAST(strftime('%s','now') AS INTEGER) * 1000, 0 FROM n"));
  const std::uint64_t dropped_before =
      metrics::Global().Notifications(metrics::NotifyOutcome::kDropped).Value();
  start();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto counts = db_->Notifications().PendingCounts();
    return counts && counts->size() == 1 && (*counts)[0].second == db::kMaxPendingDeliveries;
  }));
  // Counted right after the removal, so a moment after the table shows it.
  const auto dropped = [&] {
    return metrics::Global().Notifications(metrics::NotifyOutcome::kDropped).Value() -
           dropped_before;
  };
  EXPECT_TRUE(testsupport::WaitFor([&] { return dropped() >= 5u; }));
  EXPECT_EQ(dropped(), 5u);
  // The oldest went: the one being sent now is the sixth.
  ASSERT_TRUE(hung.WaitFor(1));
  EXPECT_EQ(hung.Requests()[0].headers.at("x-korvane-delivery"), "d6");
}

TEST_F(DispatcherTest, StopsPromptlyWithAReceiverThatNeverAnswers) {
  Receiver hung;
  hung.Answer([](const Received&) { return Response{.status = 200, .delay = 2s}; });
  model::Repo r = repo();
  const db::Subscription s = subscribe(r.id, hung.URL());
  event(r, "repo_deleted");
  start();
  ASSERT_TRUE(hung.WaitFor(1));
  const auto before = std::chrono::steady_clock::now();
  dispatcher_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // Still pending: sent again by the next start.
  EXPECT_EQ(db_->Notifications().Deliveries(s.id, 50).value()[0].state, "pending");
}

}  // namespace
}  // namespace korvane::notify
