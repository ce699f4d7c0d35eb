// The previews' part of a pass: after the records, so that a repository's waiting job is taken
// before its previews'.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "internal/logging/log.h"
#include "internal/reconciler/age.h"
#include "internal/reconciler/reconciler.h"

namespace korvane::reconciler {

namespace {

using worker::JobQueue;

// Makes one pass over the live previews: renews this instance's claims, brings each preview into
// line with its repository, tears down those untouched for too long, and queues a job for each one
// that is due. The steps build on each other through the local copy of the preview: a status
// changed by the repository or by expiry decides further down whether a job is due. Lease ends are
// compared in milliseconds, hence the conversion here.
std::int64_t millisOf(const model::Time& t) { return t.UnixNanos() / 1'000'000; }

}  // namespace

void Reconciler::EnablePreviews(PreviewSchedule schedule) {
  previews_ = true;
  preview_schedule_ = std::move(schedule);
  compose();
}

model::Status Reconciler::queuePreviews() {
  db::PreviewStore& store = database_.Previews();
  const model::Time now = now_();
  model::Result<std::vector<db::Preview>> live = store.Live();
  if (!live) return std::unexpected(live.error());
  // The claims of this instance's preview jobs hold while its passes run (no write when it
  // holds none).
  const bool holds = std::any_of(live->begin(), live->end(), [&](const db::Preview& p) {
    return p.claimed_by == preview_schedule_.instance;
  });
  if (holds) {
    // One call covers the claims of this instance, with now plus the lease as their new end:
    // 1,000,000 ms and a lease of 60,000 give 1,060,000. A failure ends the pass before anything
    // is queued.
    if (model::Status s = store.Renew(preview_schedule_.instance,
                                      millisOf(now) + preview_schedule_.lease.count());
        !s) {
      return s;
    }
  }
  std::unordered_map<std::int64_t, std::optional<model::Repo>> parents;
  for (db::Preview& p : *live) {
    // Each repository is read once, however many previews it has. One that is not found stays
    // empty and counts as deleted below; another error ends the pass, so that a failed read is not
    // mistaken for a deletion.
    auto [it, added] = parents.try_emplace(p.repo_id);
    if (added) {
      model::Result<model::Repo> got = repo_store_.Get(p.repo_id);
      if (got) {
        it->second = std::move(*got);
      } else if (!got.error().Is(model::ErrorKind::kNotFound)) {
        return std::unexpected(got.error());
      }
    }
    const std::optional<model::Repo>& parent = it->second;
    // The repository's own state comes first: gone or deleted, stopped, back again.
    const std::string_view parent_status =
        parent ? std::string_view(parent->status) : model::kStatusDeleted;
    if (parent_status == model::kStatusDeleted && p.status != model::kStatusDeleted) {
      if (store.TearDown(p.id, "repository deleted", now).value_or(false)) {
        logging::Logf("Preview {} of repo {}: torn down with its repository", p.name, p.repo_id);
      }
      p.status = model::kStatusDeleted;
      // Without an old error the teardown is due at once instead of waiting for action_retry.
      p.last_error.reset();
    } else if (parent_status == model::kStatusStopped && p.status != model::kStatusStopped &&
               p.status != model::kStatusDeleted) {
      (void)store.FollowParent(p.repo_id, model::kStatusStopped, std::nullopt, now);
      p.status = model::kStatusStopped;
      p.last_error.reset();
    } else if (parent_status != model::kStatusStopped && p.status == model::kStatusStopped) {
      (void)store.FollowParent(p.repo_id, model::kStatusNeedToDeploy, std::nullopt, now);
      p.status = model::kStatusNeedToDeploy;
    }
    const std::chrono::seconds ttl = preview_schedule_.ttl;
    // A ttl of 0 turns expiry off. With 3600 and a touched_at of 10,000, the preview expires from
    // second 13,600 on.
    if (ttl.count() > 0 && p.status != model::kStatusDeleted &&
        now.unix_seconds - p.touched_at >= ttl.count()) {
      const std::string note = fmt::format("expired: untouched for {}s", ttl.count());
      if (store.TearDown(p.id, note, now).value_or(false)) {
        logging::Logf("Preview {} of repo {}: {}", p.name, p.repo_id, note);
        p.status = model::kStatusDeleted;
        p.last_error.reset();
      }
    }
    const auto age = ageOf(now, model::ParseStoredTime(p.updated_at));
    bool due = false;
    if (p.status == model::kStatusNeedToDeploy) {
      // The repository's own waiting job is taken first.
      due = parent_status != model::kStatusNeedToDeploy;
    } else if (p.status == model::kStatusDeploying) {
      // Only a job whose holder is gone (its lease ran out): a running one here is pending.
      due = !p.claimed_by || p.lease_until < millisOf(now);
    } else if (p.status == model::kStatusErr) {
      // The delay is checked first, so nothing is written before it has passed; if the write has
      // no effect, no job is queued.
      if (age > kRetryDelay && store.Redeploy(p.id, "", now).value_or(false)) due = true;
    } else if (p.status == model::kStatusDeleted || p.status == model::kStatusStopped) {
      const std::string_view done = p.status == model::kStatusDeleted
                                        ? db::kPreviewAppliedDeleted
                                        : db::kPreviewAppliedScaledToZero;
      // Due until `applied` shows the work as done. After an error the next try waits for
      // action_retry; without one it comes in this pass.
      due = p.applied != done && (!p.last_error || age > preview_schedule_.action_retry);
    }
    if (!due) continue;
    // A preview stays due while its job is queued or running, so kPending is normal here and not
    // logged.
    switch (jobs_.TryPush(p.Key())) {
      case JobQueue::PushResult::kAccepted:
        logging::Logf("Enqueued job of preview {} of repo {}", p.name, p.repo_id);
        break;
      case JobQueue::PushResult::kFull:
        logging::Logf("Job queue full, skipping preview {} of repo {}", p.name, p.repo_id);
        break;
      case JobQueue::PushResult::kPending:
      case JobQueue::PushResult::kClosed:
        break;
    }
  }
  return {};
}

}  // namespace korvane::reconciler
