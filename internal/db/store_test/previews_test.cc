// The shared store cases of preview environments, on each backend.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/db/store.h"
#include "internal/db/store_test/fixture.h"
#include "tests/support/testsupport.h"

namespace korvane::db::storetest {
using model::Time;

namespace {

Preview made(PreviewStore& store, std::int64_t repo_id, std::string name, std::string ref) {
  Preview p{.repo_id = repo_id, .name = std::move(name), .ref = std::move(ref)};
  model::Status s = store.Create(p, Time::Now());
  EXPECT_TRUE(s) << s.error().message;
  return p;
}

// Writes `status` while the preview is in `expected`; whether it was written.
bool moved(PreviewStore& store, Preview p, std::string_view expected, std::string status,
           bool finish = false) {
  p.status = std::move(status);
  return store.UpdateIfStatus(p, expected, Time::Now(), finish).value();
}

}  // namespace

TEST_P(StoreTest, PreviewNamesAreTakenOncePerRepositoryAndFreedWhenGone) {
  PreviewStore& store = backend().db.Previews();
  const std::int64_t repo = Created(backend().db, "u", "deployed").id;
  const std::int64_t other = Created(backend().db, "u", "deployed").id;
  const Preview p = made(store, repo, "pr-7", "refs/pull/7/head");
  EXPECT_GT(p.id, 0);
  EXPECT_LT(p.Key(), 0);
  EXPECT_EQ(p.status, "need_to_deploy");
  EXPECT_EQ(p.ref, "refs/pull/7/head");
  EXPECT_FALSE(p.created_at.empty());
  EXPECT_GT(p.touched_at, 0);

  Preview again{.repo_id = repo, .name = "pr-7", .ref = "main"};
  model::Status taken = store.Create(again, Time::Now());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(model::ErrorKind::kConflict));
  EXPECT_EQ(taken.error().message, "preview name is taken");
  made(store, other, "pr-7", "main");  // another repository's name space
  EXPECT_EQ(store.CountLive(repo).value(), 1);

  // Torn down but not yet gone from the cluster: still taken.
  ASSERT_TRUE(store.TearDown(p.id, "closed", Time::Now()).value());
  EXPECT_FALSE(store.TearDown(p.id, "closed", Time::Now()).value());
  EXPECT_FALSE(store.Create(again, Time::Now()));
  Preview down = store.GetById(p.id).value().value();
  EXPECT_EQ(down.status, "deleted");
  EXPECT_EQ(down.note, "closed");
  down.applied = std::string(kPreviewAppliedDeleted);
  ASSERT_TRUE(store.UpdateIfStatus(down, "deleted", Time::Now()).value());
  EXPECT_EQ(store.CountLive(repo).value(), 0);
  EXPECT_TRUE(store.GetById(p.id).value()->Gone());

  // Gone: the name is free, and the row (so its history) is taken over.
  ASSERT_OK(store.Create(again, Time::Now()));
  EXPECT_EQ(again.id, p.id);
  EXPECT_EQ(again.ref, "main");
  EXPECT_EQ(again.status, "need_to_deploy");
  EXPECT_EQ(again.applied, std::nullopt);
  EXPECT_EQ(again.note, std::nullopt);
  const std::vector<Preview> listed = store.List(repo).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "pr-7");
  EXPECT_EQ(store.Get(repo, "pr-8").value(), std::nullopt);
}

TEST_P(StoreTest, PreviewRedeploysDuringAJobGiveOneMoreJob) {
  PreviewStore& store = backend().db.Previews();
  const std::int64_t repo = Created(backend().db, "u", "deployed").id;
  const Preview p = made(store, repo, "feature", "feature");
  ASSERT_TRUE(moved(store, p, "need_to_deploy", "deploying"));
  EXPECT_FALSE(moved(store, p, "need_to_deploy", "deploying"));  // the status moved on

  // Several redeploys while the job runs: the job keeps going, one request is kept.
  ASSERT_TRUE(store.Redeploy(p.id, "", Time::Now()).value());
  ASSERT_TRUE(store.Redeploy(p.id, "other", Time::Now()).value());
  Preview running = store.GetById(p.id).value().value();
  EXPECT_EQ(running.status, "deploying");
  EXPECT_TRUE(running.requested);
  EXPECT_EQ(running.ref, "other");
  // A write during the job keeps the request; the job's end turns it into one more job.
  running.commit = "0123abcd";
  ASSERT_TRUE(store.UpdateIfStatus(running, "deploying", Time::Now()).value());
  EXPECT_TRUE(store.GetById(p.id).value()->requested);
  ASSERT_TRUE(moved(store, running, "deploying", "deployed", /*finish=*/true));
  Preview after = store.GetById(p.id).value().value();
  EXPECT_EQ(after.status, "need_to_deploy");
  EXPECT_FALSE(after.requested);
  EXPECT_EQ(after.commit, "0123abcd");

  // Without a request the end stands; a redeploy of a finished preview queues it.
  ASSERT_TRUE(moved(store, after, "need_to_deploy", "deploying"));
  ASSERT_TRUE(moved(store, after, "deploying", "err", /*finish=*/true));
  EXPECT_EQ(store.GetById(p.id).value()->status, "err");
  ASSERT_TRUE(store.Redeploy(p.id, "", Time::Now()).value());
  EXPECT_EQ(store.GetById(p.id).value()->status, "need_to_deploy");
  EXPECT_EQ(store.GetById(p.id).value()->last_error, std::nullopt);
  // A deleted preview is not brought back.
  ASSERT_TRUE(store.TearDown(p.id, std::nullopt, Time::Now()).value());
  EXPECT_FALSE(store.Redeploy(p.id, "", Time::Now()).value());
  EXPECT_EQ(store.GetById(p.id).value()->status, "deleted");
}

TEST_P(StoreTest, PreviewsFollowTheirRepositoryAndRecoverAtStart) {
  PreviewStore& store = backend().db.Previews();
  const std::int64_t repo = Created(backend().db, "u", "deployed").id;
  const std::int64_t other = Created(backend().db, "u", "deployed").id;
  const Preview a = made(store, repo, "a", "main");
  const Preview b = made(store, repo, "b", "main");
  const Preview c = made(store, other, "c", "main");
  ASSERT_TRUE(moved(store, a, "need_to_deploy", "deploying"));

  EXPECT_EQ(store.FollowParent(repo, "stopped", std::nullopt, Time::Now()).value(), 2);
  EXPECT_EQ(store.GetById(a.id).value()->status, "stopped");
  EXPECT_EQ(store.GetById(c.id).value()->status, "need_to_deploy");
  EXPECT_EQ(store.FollowParent(repo, "need_to_deploy", std::nullopt, Time::Now()).value(), 2);
  EXPECT_EQ(store.GetById(b.id).value()->status, "need_to_deploy");
  EXPECT_EQ(store.FollowParent(repo, "deleted", "repository deleted", Time::Now()).value(), 2);
  EXPECT_EQ(store.GetById(b.id).value()->status, "deleted");
  EXPECT_EQ(store.GetById(b.id).value()->note, "repository deleted");
  EXPECT_EQ(store.Live().value().size(), 3u);  // torn down, not yet gone

  // Claims: free, held, taken over after the lease; the start gives every one up.
  ASSERT_TRUE(store.Claim(c.id, "i1", 1000, 2000).value());
  EXPECT_TRUE(store.Claim(c.id, "i1", 1500, 2500).value());
  EXPECT_FALSE(store.Claim(c.id, "i2", 2400, 3400).value());
  ASSERT_OK(store.Renew("i1", 5000));
  EXPECT_FALSE(store.Claim(c.id, "i2", 4999, 6000).value());
  EXPECT_TRUE(store.Claim(c.id, "i2", 5001, 6000).value());
  ASSERT_OK(store.Release(c.id, "i1"));  // not its own any more: nothing
  EXPECT_EQ(store.GetById(c.id).value()->claimed_by, "i2");
  ASSERT_TRUE(moved(store, c, "need_to_deploy", "deploying"));
  EXPECT_EQ(store.RecoverInterrupted().value(), 1);
  const Preview recovered = store.GetById(c.id).value().value();
  EXPECT_EQ(recovered.status, "need_to_deploy");
  EXPECT_EQ(recovered.claimed_by, std::nullopt);
}

}  // namespace korvane::db::storetest
