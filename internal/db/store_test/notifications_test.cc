// The shared store cases of notification subscriptions and their outbox, on each backend.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {
using model::Repo;
namespace {

// The id stays unset until Subscribe stores the subscription; the cases read it from the same
// object afterwards.
Subscription subscription(std::int64_t repo_id, std::vector<std::string> events) {
  return {.repo_id = repo_id,
          .url = "https://hooks.example.com/in",
          .events = std::move(events),
          .format = "json",
          .secret = "s3cret"};
}

// Sums over all subscriptions, so the change in the total shows how many deliveries a write
// queued.
std::int64_t pending(Database& db) {
  std::int64_t n = 0;
  const auto counts = db.Notifications().PendingCounts().value();
  for (const auto& [sub, count] : counts) n += count;
  return n;
}

// Passed to Claim as the current time. The shift needs the 64-bit operand, as an int cannot be
// shifted by 60.
constexpr std::int64_t kLater = std::int64_t{1} << 60;  // every delivery is due by then

}  // namespace

// Follows the pending total through each write: 0 without subscribers, 3 after two notified
// updates, still 3 after a refused write, 4 after a create.
TEST_P(StoreTest, NoticeFansOutToTheSubscriptionsThatTakeTheEvent) {
  const Handle b = backend();
  NotificationStore& store = b.db.Notifications();
  Repo a = Created(b.db, "u", "deploying");
  Repo other = Created(b.db, "v", "deploying");

  // Nothing subscribes: a notified write stores no delivery.
  const Notice error_notice{
      .event = "deploy_error", .deployment = Notice::Deployment::kClosing, .state = "failed"};
  a.status = "err";
  a.last_error = "clone failed";
  ASSERT_OK(b.db.Repos().Update(a, &error_notice));
  EXPECT_EQ(pending(b.db), 0);

  Subscription errors = subscription(a.id, {"deploy_error"});
  ASSERT_OK(store.Subscribe(errors));
  ASSERT_OK(store.SetServerWide(std::vector<std::string>{"https://all.example.com/"}));
  // Setting the same list again must not add a second subscription. If it did, the two updates
  // below would queue 3 and 2 deliveries, 5 instead of 3.
  ASSERT_OK(store.SetServerWide(std::vector<std::string>{"https://all.example.com/"}));

  ASSERT_OK(b.db.Repos().Update(a, &error_notice));  // the repository's own and the server's
  const Notice success{
      .event = "deploy_success", .deployment = Notice::Deployment::kClosing, .state = "succeeded"};
  ASSERT_OK(b.db.Repos().Update(other, &success));  // the server's only
  EXPECT_EQ(pending(b.db), 3);

  std::vector<Delivery> mine = store.Deliveries(errors.id, 50).value();
  // The server-wide delivery of the same event belongs to another subscription and must not be
  // listed here.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].event, "deploy_error");
  EXPECT_EQ(mine[0].repo_id, a.id);
  // The delivery carries the status and error that the update wrote together with the notice.
  EXPECT_EQ(mine[0].status, "err");
  EXPECT_EQ(mine[0].deployment_error, "clone failed");
  EXPECT_EQ(mine[0].state, "pending");
  EXPECT_EQ(mine[0].delivery_id.size(), 32u);

  // A conditional write that writes nothing notifies nothing.
  a.status = "deployed";
  // The stored status is "err", not the expected "stopped", so the update is refused and its
  // notice must go with it.
  EXPECT_FALSE(b.db.Lifecycle().UpdateRepoIfStatus(a, "stopped", &error_notice).value());
  EXPECT_EQ(pending(b.db), 3);

  // A created record reaches the server-wide subscription, under its new id.
  const Notice created{.event = "repo_created"};
  Repo fresh{.repo_url = "https://example.com/x.git",
             .status = "need_to_deploy",
             .user_id = "w",
             .type = "python"};
  ASSERT_OK(b.db.Repos().Create(fresh, &created));
  // One more, not two: the other subscription is bound to the first repository and takes just
  // deploy_error.
  EXPECT_EQ(pending(b.db), 4);
}

TEST_P(StoreTest, NoticeOfAMarkOnlyWhenItSetsTheStatus) {
  const Handle b = backend();
  Repo idle = Created(b.db, "u", "deployed");
  Repo busy = Created(b.db, "u", "deploying");
  // A server-wide subscription hears of both repositories, so a notice wrongly sent for the busy
  // one would show in the total.
  ASSERT_OK(b.db.Notifications().SetServerWide(std::vector<std::string>{"https://all.example/"}));
  const Notice n{.event = "repo_updated"};
  EXPECT_TRUE(b.db.DeployRequests().MarkNeedToDeploy(idle.id, &n).value());
  EXPECT_FALSE(b.db.DeployRequests().MarkNeedToDeploy(busy.id, &n).value());  // a job runs
  EXPECT_FALSE(b.db.DeployRequests().MarkPushed(busy.id, &n).value());
  EXPECT_EQ(pending(b.db), 1);
}

// Covers a notice that opens a deployment and one that names none, each with a finished deployment
// already on record.
TEST_P(StoreTest, NoticeSaysWhichDeploymentTheEventIsAbout) {
  const Handle b = backend();
  NotificationStore& store = b.db.Notifications();
  Repo repo = Created(b.db, "u", "need_to_deploy");
  Subscription all = subscription(repo.id, {"*"});
  ASSERT_OK(store.Subscribe(all));
  Deployment first{.repo_id = repo.id};
  ASSERT_OK(b.db.Deployments().Open(first));
  first.state = "failed";
  // Leaves deployment number 1 closed as failed, the row that the later notices are measured
  // against.
  ASSERT_OK(b.db.Deployments().Close(first));

  const Notice started{
      .event = "deploy_started", .deployment = Notice::Deployment::kOpening, .kind = "rollback"};
  repo.status = "deploying";
  // No row exists yet for the deployment being announced, so its number is foretold as newest plus
  // one, 1 + 1 = 2. The kind comes from the notice, and the state reads "running" though the
  // notice sets none.
  ASSERT_OK(b.db.Repos().Update(repo, &started));
  const Notice stopped{.event = "repo_updated"};
  repo.status = "stopped";
  ASSERT_OK(b.db.Repos().Update(repo, &stopped));

  std::vector<Delivery> got = store.Deliveries(all.id, 50).value();  // newest first
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].deployment_number, 2);  // the row the job opens next
  EXPECT_EQ(got[1].deployment_kind, "rollback");
  EXPECT_EQ(got[1].deployment_state, "running");
  EXPECT_EQ(got[0].deployment_number, 1);  // the newest row as it stands
  // The stop names no deployment, so the delivery describes the latest stored one, while its
  // status is the repository's new one.
  EXPECT_EQ(got[0].deployment_state, "failed");
  EXPECT_EQ(got[0].status, "stopped");
}

// The status and its notice are written together or not at all, so no status change can be stored
// with its notice lost.
TEST_P(StoreTest, NoticeFailingUndoesItsStatusWrite) {
  const Handle b = backend();
  Repo repo = Created(b.db, "u", "deploying");
  // Breaks just the queueing of the notice; the repos table stays writable, so a failed update can
  // be blamed on the outbox.
  b.exec("DROP TABLE notification_outbox");
  const Notice n{.event = "deploy_success"};
  repo.status = "deployed";
  EXPECT_FALSE(b.db.Repos().Update(repo, &n).has_value());
  // Read back from the store, because the local object already says "deployed" whatever was
  // written.
  EXPECT_EQ(b.db.Repos().Get(repo.id).value().status, "deploying");
  ASSERT_OK(b.db.Repos().Update(repo));  // without a notice the write goes through
  EXPECT_EQ(b.db.Repos().Get(repo.id).value().status, "deployed");
}

// The limit is counted per repository: filling one leaves room in another, and the refused
// subscription leaves no row behind.
TEST_P(StoreTest, SubscriptionsStopAtTheRepositoryLimit) {
  const Handle b = backend();
  NotificationStore& store = b.db.Notifications();
  const std::int64_t id = Created(b.db, "u").id;
  for (std::int64_t i = 0; i < kMaxSubscriptionsPerRepo; ++i) {
    Subscription s = subscription(id, {"*"});
    ASSERT_OK(store.Subscribe(s));
  }
  Subscription over = subscription(id, {"*"});
  model::Status refused = store.Subscribe(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "notification limit reached");
  // Callers can tell a full repository from a database failure by the conflict kind.
  EXPECT_TRUE(refused.error().Is(model::ErrorKind::kConflict));
  Subscription elsewhere = subscription(Created(b.db, "v").id, {"*"});
  ASSERT_OK(store.Subscribe(elsewhere));

  std::vector<Subscription> listed = store.List(id).value();
  // Exactly the limit: the refused subscription was not stored.
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kMaxSubscriptionsPerRepo));
  EXPECT_EQ(listed[0].events, std::vector<std::string>{"*"});
  EXPECT_EQ(listed[0].secret, "");  // never read back
  EXPECT_TRUE(store.Unsubscribe(id, listed[0].id).value());
  EXPECT_FALSE(store.Unsubscribe(id, listed[0].id).value());
  // Lookups need the repository id to match as well, so a valid subscription id under the wrong
  // repository finds nothing.
  EXPECT_FALSE(store.Get(id, elsewhere.id).value().has_value());  // another repository's
}

TEST_P(StoreTest, SubscriptionsStopAtTheLimitInAll) {
  const Handle b = backend();
  // 1,000 subscriptions of other repositories, planted in one statement.
  const std::string values =
      "100000 + x, 'https://h.example/', ',*,', 'json', '', '2027-01-01 00:00:00+00:00'";
  // Each planted row gets its own repository, 100001 to 101000, so no repository comes near its
  // own limit. The engines differ just in how they count from 1 to 1000: a recursive query on
  // SQLite, generate_series on PostgreSQL.
  b.exec(
      "INSERT INTO notification_subscriptions (repo_id, url, events, format, secret, "
      "created_at) " +
      (GetParam() == Backend::kSqlite
           ? "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000) "
             "SELECT " +
                 values + " FROM n"
           : "SELECT " + values + " FROM generate_series(1, 1000) AS x"));
  // This repository has no subscriptions yet, so the refusal can come from the total alone.
  Subscription s = subscription(Created(b.db, "u").id, {"*"});
  model::Status refused = b.db.Notifications().Subscribe(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "notification limit reached");
  // Server-wide ones do not count.
  ASSERT_OK(b.db.Notifications().SetServerWide(std::vector<std::string>{"https://all.example/"}));
}

// Deliveries of one subscription go out in order: a later one waits until the oldest is settled,
// even while that one is between retries.
TEST_P(StoreTest, ClaimGivesEachSubscriptionsOldestDeliveryInTurn) {
  const Handle b = backend();
  NotificationStore& store = b.db.Notifications();
  Repo repo = Created(b.db, "u", "deploying");
  Subscription s = subscription(repo.id, {"*"});
  ASSERT_OK(store.Subscribe(s));
  const Notice n{.event = "repo_updated"};
  // The status does not change between these updates; each notified write still queues its own
  // delivery.
  for (int i = 0; i < 3; ++i) ASSERT_OK(b.db.Repos().Update(repo, &n));
  std::vector<Delivery> all = store.Deliveries(s.id, 50).value();
  ASSERT_EQ(all.size(), 3u);
  // Deliveries lists the newest first, so the oldest is at the back.
  const std::int64_t oldest = all.back().id;

  // Three are pending and up to 10 are asked for, so the single result comes from the rule of one
  // per subscription, not from the limit.
  std::vector<DueDelivery> due = store.Claim("a", 10, 60'000, kLater, {}).value();
  ASSERT_EQ(due.size(), 1u);  // one at a time per subscription
  EXPECT_EQ(due[0].delivery.id, oldest);
  EXPECT_EQ(due[0].subscription.secret, "s3cret");
  const std::int64_t busy[] = {s.id};
  // The last argument names subscriptions to pass over, here the one and only with work.
  EXPECT_TRUE(store.Claim("a", 10, 60'000, kLater, busy).value().empty());
  if (GetParam() == Backend::kPostgres) {
    // Held by a live lease: no other instance takes it, nor the next one.
    EXPECT_TRUE(store.Claim("b", 10, 60'000, kLater, {}).value().empty());
  }

  // A failed attempt keeps its place and waits for its turn.
  const Attempt retry{.state = "pending",
                      .at = 1,
                      .next_attempt_at = 1 + 3'600'000,
                      .status_code = 500,
                      .answer = "down"};
  // Recorded by "a", which made the claim. The next turn is set to 3,600,001.
  ASSERT_TRUE(store.Record(oldest, "a", retry).value());
  // At time 2 the retry is not due, and the two younger deliveries must not overtake it.
  EXPECT_TRUE(store.Claim("b", 10, 60'000, 2, {}).value().empty());
  // On SQLite the turn is measured against the time passed in, so kLater makes the retry due and
  // "b" gets the same delivery again, with its one attempt counted.
  due = store.Claim("b", 10, 60'000, kLater, {}).value();
  if (GetParam() == Backend::kSqlite) {
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].delivery.id, oldest);
    EXPECT_EQ(due[0].delivery.attempts, 1);
    EXPECT_EQ(due[0].delivery.status_code, 500);
  } else {
    // The turn is counted on the server's clock: an hour from now.
    EXPECT_TRUE(due.empty());
    // The record gave the lease up: "a" holds it no longer.
    const Attempt done{.state = "delivered", .at = 2, .status_code = 200};
    // A late result from a holder without the lease must change nothing, or it would mark a
    // delivery that another instance may be sending.
    EXPECT_FALSE(store.Record(oldest, "a", done).value());
  }
}

// Of five queued deliveries one is delivered, two are dropped and two stay pending, until
// unsubscribing removes them all.
TEST_P(StoreTest, DeliveredFreesTheNextAndDropOldestTrimsTheQueue) {
  const Handle b = backend();
  NotificationStore& store = b.db.Notifications();
  Repo repo = Created(b.db, "u", "deploying");
  Subscription s = subscription(repo.id, {"repo_updated"});
  ASSERT_OK(store.Subscribe(s));
  const Notice n{.event = "repo_updated"};
  for (int i = 0; i < 5; ++i) ASSERT_OK(b.db.Repos().Update(repo, &n));
  std::vector<DueDelivery> due = store.Claim("a", 10, 60'000, kLater, {}).value();
  ASSERT_EQ(due.size(), 1u);
  const Attempt done{.state = "delivered", .at = 2, .status_code = 204};
  ASSERT_TRUE(store.Record(due[0].delivery.id, "a", done).value());
  EXPECT_FALSE(store.Record(due[0].delivery.id, "a", done).value());  // once
  std::vector<DueDelivery> next = store.Claim("a", 10, 60'000, kLater, {}).value();
  ASSERT_EQ(next.size(), 1u);
  // The delivered one no longer blocks the queue, so the next in line has a higher id.
  EXPECT_GT(next[0].delivery.id, due[0].delivery.id);
  ASSERT_OK(store.Release("a"));

  // The result is the number of rows dropped.
  EXPECT_EQ(store.DropOldest(s.id, 2).value(), 2);  // 4 pending: the 2 oldest go
  std::vector<Delivery> left = store.Deliveries(s.id, 50).value();
  ASSERT_EQ(left.size(), 3u);  // 2 pending and the delivered one
  // The delivered row is the oldest of all, hence last in the list; trimming passed over it
  // because just pending deliveries count.
  EXPECT_EQ(left[2].state, "delivered");
  EXPECT_EQ(left[2].status_code, 204);

  ASSERT_TRUE(store.Unsubscribe(repo.id, s.id).value());
  // Unsubscribing takes the delivery history along with the pending rows.
  EXPECT_TRUE(store.Deliveries(s.id, 50).value().empty());
  EXPECT_EQ(pending(b.db), 0);
}

}  // namespace korvane::db::storetest
