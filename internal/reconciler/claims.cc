// The parts of the reconciler for a database several instances share: claims taken in the
// passes, renewed by the lease keeper, released when their jobs end.
#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/db/store.h"
#include "internal/logging/log.h"
#include "internal/reconciler/age.h"
#include "internal/reconciler/due.h"
#include "internal/reconciler/reconciler.h"

namespace korvane::reconciler {
using worker::JobQueue;

// Takes claims on records in the shared database, queues a job for each record won, and gives the
// claim up when the job ends. A claim is tracked twice here: in held_, guarded by pass_mu_, and in
// lease_set_, guarded by lease_mu_, with the moment its last successful claim or renewal was sent.
// Where both locks are needed, pass_mu_ comes first. CancelExpiredClaims takes lease_mu_ alone, so
// it can cancel jobs while a renewal holds pass_mu_ and waits for the database. The pass methods
// touch held_ without locking, so their caller must hold pass_mu_.
model::Status Reconciler::claimWaiting() {
  const std::size_t busy = jobs_.PendingCount();
  // Keeps the subtraction below from going under zero: with 3 workers and 1 pending job it asks
  // for 2 records, with 3 or more pending it asks for none.
  if (busy >= claim_settings_.workers) return {};
  const std::vector<std::int64_t> exclude(held_.begin(), held_.end());
  // Taken before the request, so that the lease counted from here ends no later than one the
  // database starts when it handles the claim.
  const auto sent = std::chrono::steady_clock::now();
  model::Result<std::vector<db::ClaimedRecord>> claimed = claim_store_->Claim(
      claim_settings_.instance, static_cast<std::int64_t>(claim_settings_.workers - busy),
      claim_settings_.lease, exclude, claim_settings_.caps);
  if (!claimed) return std::unexpected(claimed.error());
  for (const db::ClaimedRecord& record : *claimed) queueClaimed(record, "deployment", sent);
  return {};
}

model::Status Reconciler::retryClaimed() {
  model::Result<std::vector<db::FailedRecord>> failed = claim_store_->Failed();
  if (!failed) return std::unexpected(failed.error());
  const model::Time now = now_();
  model::Result<std::int64_t> room_left = failed->empty() ? 0 : retryRoom();
  if (!room_left) return std::unexpected(room_left.error());
  std::int64_t room = *room_left;
  for (const db::FailedRecord& record : *failed) {
    if (ageOf(now, model::ParseStoredTime(record.updated_at)) <= kRetryDelay) continue;
    if (room <= 0) break;
    // Several instances may read the same failed record. The updated_at read above goes along so
    // that one of them wins the reset; a false result or an error uses up no room.
    model::Result<bool> won = claim_store_->ResetForRetry(record.id, record.updated_at, now);
    if (!won) {
      logging::Logf("Failed to reset repo {} for retry: {}", record.id, won.error().message);
    } else if (*won) {
      logging::Logf("Reset repo {} for retry", record.id);
      --room;
    }
  }
  return {};
}

model::Status Reconciler::lifecycleClaimed() {
  model::Result<std::vector<std::int64_t>> due = DueActions(database_, now_());
  if (!due) return std::unexpected(due.error());
  std::vector<std::int64_t> free;
  for (const std::int64_t id : *due) {
    // A record with a job here is not claimed again: the job is cancelled if need be, and the
    // action waits until that job ends and gives the claim back.
    if (held_.contains(id)) {
      cancelIfStoppedOrDeleted(id);
    } else {
      free.push_back(id);
    }
  }
  const auto sent = std::chrono::steady_clock::now();
  model::Result<std::vector<db::ClaimedRecord>> claimed = claim_store_->ClaimIds(
      claim_settings_.instance, free, claim_settings_.lease, claim_settings_.caps);
  if (!claimed) return std::unexpected(claimed.error());
  for (const db::ClaimedRecord& record : *claimed) queueClaimed(record, "lifecycle", sent);
  return {};
}

void Reconciler::queueClaimed(const db::ClaimedRecord& record, std::string_view what,
                              std::chrono::steady_clock::time_point sent) {
  switch (jobs_.TryPush(record.id)) {
    case JobQueue::PushResult::kAccepted:
      // A worker may finish the job before this line; jobEnded then waits for pass_mu_ and still
      // finds the entry.
      held_.insert(record.id);
      {
        std::lock_guard lease_lock(lease_mu_);
        lease_set_[record.id] = sent;
      }
      logging::Logf("Enqueued {} job for repo {}", what, record.id);
      return;
    case JobQueue::PushResult::kFull:
      logging::Logf("Job queue full, skipping repo {}", record.id);
      break;
    case JobQueue::PushResult::kPending:
    case JobQueue::PushResult::kClosed:
      break;
  }
  // Another instance may take it at once.
  if (model::Status s = claim_store_->Release(record.id, claim_settings_.instance); !s) {
    logging::Logf("Failed to release repo {}: {}", record.id, s.error().message);
  }
}

void Reconciler::jobEnded(std::int64_t id) {
  {
    std::lock_guard lock(pass_mu_);
    // Nothing to give back, for example after ReleaseClaims has cleared the set.
    if (held_.erase(id) == 0) return;
    {
      std::lock_guard lease_lock(lease_mu_);
      lease_set_.erase(id);
    }
    // A claim that cannot be given back runs out with its lease: nothing renews it now.
    if (model::Status s = claim_store_->Release(id, claim_settings_.instance); !s) {
      logging::Logf("Failed to release repo {}: {}", id, s.error().message);
    }
  }
  // Called after pass_mu_ is released: a worker is free, so waiting records need not wait for the
  // tick.
  Poke();
}

model::Status Reconciler::RenewClaims() {
  std::lock_guard lock(pass_mu_);
  if (held_.empty()) return {};
  std::vector<std::int64_t> ids(held_.begin(), held_.end());
  const auto sent = std::chrono::steady_clock::now();
  model::Result<std::vector<std::int64_t>> renewed =
      claim_store_->Renew(claim_settings_.instance, ids, claim_settings_.lease);
  if (!renewed) {
    (void)CancelExpiredClaims();
    return std::unexpected(renewed.error());
  }
  {
    std::lock_guard lease_lock(lease_mu_);
    // A job already cancelled for its lease stays uncounted: it is on its way out.
    for (const std::int64_t id : *renewed) {
      if (auto it = lease_set_.find(id); it != lease_set_.end()) it->second = sent;
    }
  }
  if (renewed->size() == ids.size()) return {};
  std::sort(renewed->begin(), renewed->end());
  for (const std::int64_t id : ids) {
    if (!std::binary_search(renewed->begin(), renewed->end(), id)) {
      logging::Logf("Lost the claim of repo {}: its lease ran out", id);
      // The id stays in held_ until jobEnded, so a lost claim is reported again on each renewal
      // before that.
      if (claim_settings_.cancels != nullptr && claim_settings_.cancels->Cancel(id)) {
        logging::Logf("Cancelled the running job of repo {}: another instance holds it", id);
      }
    }
  }
  return {};
}

void Reconciler::ReleaseClaims() {
  std::lock_guard lock(pass_mu_);
  for (const std::int64_t id : held_) {
    if (model::Status s = claim_store_->Release(id, claim_settings_.instance); !s) {
      logging::Logf("Failed to release repo {}: {}", id, s.error().message);
    }
  }
  // Cleared even where a release failed; that claim is no longer renewed and runs out.
  held_.clear();
  std::lock_guard lease_lock(lease_mu_);
  lease_set_.clear();
}

std::optional<std::chrono::steady_clock::time_point> Reconciler::CancelExpiredClaims() {
  std::vector<std::int64_t> expired;
  std::optional<std::chrono::steady_clock::time_point> next;
  {
    std::lock_guard lease_lock(lease_mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = lease_set_.begin(); it != lease_set_.end();) {
      const auto end = it->second + claim_settings_.lease;
      // A claim sent at 10 s with a 3 s lease is expired from 13 s on, that moment included.
      // Erasing it makes the cancel happen once, and a late renewal finds no entry to extend.
      if (end <= now) {
        expired.push_back(it->first);
        it = lease_set_.erase(it);
        continue;
      }
      if (!next || end < *next) next = end;
      ++it;
    }
  }
  for (const std::int64_t id : expired) {
    if (claim_settings_.cancels != nullptr && claim_settings_.cancels->Cancel(id)) {
      logging::Logf("Cancelled the running job of repo {}: its lease ran out unrenewed", id);
    }
  }
  return next;
}

std::vector<std::int64_t> Reconciler::HeldClaims() const {
  std::lock_guard lock(pass_mu_);
  std::vector<std::int64_t> ids(held_.begin(), held_.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace korvane::reconciler
