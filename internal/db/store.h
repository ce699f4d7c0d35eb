#pragma once

// The stores' faces and the database that hands them out. Open (or NewDatabase) picks the
// backend once, SQLite at a file or a PostgreSQL server several instances share; the bodies
// live in internal/db/sqlite and internal/db/postgres, and nothing outside this module knows
// which one runs. Where the backends genuinely differ, the Database says so by a value
// (Claims, SharedConninfo) and the stores by an error's kind or a value (FailedGetMeansMissing).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/commits.h"
#include "internal/db/fence.h"
#include "internal/db/preview.h"
#include "internal/db/records.h"
#include "internal/model/app_settings.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"
#include "internal/model/time.h"

namespace korvane::db {

// The gateway to the table repos. Thread-safe; no locking or version check between calls (the
// last write wins).
class RepoStore {
 public:
  virtual ~RepoStore() = default;

  // Whether a failed Get of any kind answers as a missing record: so on SQLite, as it always
  // has; not on a shared server, where an outage must never look like a deleted record.
  [[nodiscard]] virtual bool FailedGetMeansMissing() const = 0;

  // Inserts `repo` with the current time as created_at and updated_at; on success sets
  // its id and both times. Errors: "failed to create repo: <cause>",
  // "failed to get last insert id: <cause>". With `notice`, its deliveries are stored with it.
  [[nodiscard]] virtual model::Status Create(model::Repo& repo,
                                             const Notice* notice = nullptr) const = 0;
  // "failed to get repo: <cause>"; the cause "sql: no rows in result set", of the kind
  // kNotFound, when no row has id (every other failure is of the kind kInternal).
  [[nodiscard]] virtual model::Result<model::Repo> Get(std::int64_t id) const = 0;
  // Stamps repo.updated_at with the current time (kept even on failure), then writes every
  // column but id and created_at. Errors: "failed to update repo: <cause>",
  // "failed to get rows affected: <cause>", "no rows affected, repo not found". With
  // `notice`, its deliveries are stored in the same transaction.
  [[nodiscard]] virtual model::Status Update(model::Repo& repo,
                                             const Notice* notice = nullptr) const = 0;
  // Newest created_at first. "failed to list repos by status: <cause>",
  // "failed to scan repo row: <cause>", "error iterating repo rows: <cause>".
  // With `bound`, the read may end early (see ListBound).
  [[nodiscard]] virtual model::Result<std::vector<model::Repo>> ListByStatus(
      std::string_view status, ListBound* bound = nullptr) const = 0;
  // As ListByStatus, with "failed to list repos by user: <cause>".
  [[nodiscard]] virtual model::Result<std::vector<model::Repo>> ListByUser(
      std::string_view user_id, ListBound* bound = nullptr) const = 0;
  // The number of repositories in each stored status, in ascending order of the status text.
  // Errors: "failed to count repos by status: <cause>".
  [[nodiscard]] virtual model::Result<std::vector<std::pair<std::string, std::int64_t>>>
  CountByStatus() const = 0;

  // While the returned scope lives, the calls of Get on this thread may share one read
  // transaction, begun at the first of them (never before the call of ShareReads), so that a
  // batch of point reads taken together pays for one transaction. Every other store call on
  // this thread ends that transaction first. Null where the backend has nothing to share.
  class SharedReads {
   public:
    virtual ~SharedReads() = default;
  };
  [[nodiscard]] virtual std::unique_ptr<SharedReads> ShareReads() const { return nullptr; }
};

// The gateway to the table deployments. Thread-safe.
// Errors: "failed to <operation> deployment: <cause>".
class DeploymentStore {
 public:
  virtual ~DeploymentStore() = default;

  // Inserts a "running" row for d.repo_id with the next number of that repository, d.kind
  // (empty: "build"), d.note, d.image_tag and the current time as started_at; on success sets
  // d's id, number, kind, state and started_at. "failed to open deployment: <cause>".
  [[nodiscard]] virtual model::Status Open(Deployment& d) const = 0;
  // Removes the repository's rows older than its newest `keep` (0: keeps all). With
  // `keep_targets`, never the newest succeeded build nor a row a waiting rollback request
  // names, so that what a rollback needs outlives any run of failures.
  // "failed to prune deployment: <cause>".
  [[nodiscard]] virtual model::Status Prune(std::int64_t repo_id, std::int64_t keep,
                                            bool keep_targets = false) const = 0;
  // Sets row d.id "running" again, without finished_at, for another attempt of the same
  // action (closed again by Close). "failed to reopen deployment: <cause>"; the cause
  // "no rows affected, deployment not found" when the row is gone.
  [[nodiscard]] virtual model::Status Reopen(Deployment& d) const = 0;
  // Writes d.state, d.error, d.image_tag and d.log into row d.id and stamps finished_at with
  // the current time (set into d). "failed to close deployment: <cause>"; the cause
  // "no rows affected, deployment not found" when the row is gone.
  [[nodiscard]] virtual model::Status Close(Deployment& d) const = 0;
  // Every row of the repository, newest first, without logs.
  // "failed to list deployment: <cause>".
  [[nodiscard]] virtual model::Result<std::vector<Deployment>> List(std::int64_t repo_id) const = 0;
  // The row with `number`, with its log; empty when there is none.
  // "failed to get deployment: <cause>".
  [[nodiscard]] virtual model::Result<std::optional<Deployment>> Get(std::int64_t repo_id,
                                                                     std::int64_t number) const = 0;
  // The newest row of the repository, with its log; empty when there is none.
  [[nodiscard]] virtual model::Result<std::optional<Deployment>> Latest(
      std::int64_t repo_id) const = 0;
  // Writes `log` into row `id` while the row is in `state` (the lines so far of a running
  // job; the relayed lines of an interrupted one). False when no such row.
  // "failed to save deployment: <cause>".
  [[nodiscard]] virtual model::Result<bool> SaveLog(std::int64_t id, std::string_view state,
                                                    std::string_view log) const = 0;
  // Marks every "running" row "interrupted" with the current time as finished_at and ends
  // its log with kInterruptedNote, or, when it has none, gives it kInterruptedLog. Returns
  // how many rows changed.
  // "failed to recover deployment: <cause>".
  [[nodiscard]] virtual model::Result<std::int64_t> RecoverInterrupted() const = 0;
};

// The gateway to the table lifecycle, plus the conditional status write the workers use so
// that a status a client set while a job ran is never overwritten. Thread-safe.
// Errors: "failed to <operation> lifecycle: <cause>".
class LifecycleStore {
 public:
  virtual ~LifecycleStore() = default;

  // The row of the repository; empty when there is none.
  [[nodiscard]] virtual model::Result<std::optional<LifecycleRow>> Get(
      std::int64_t repo_id) const = 0;
  // IDs (ascending) of the repositories whose stored status asks the cluster for work:
  // "restarting"; "stopped" not yet scaled to zero; "deleted" not yet deleted. A repository
  // whose last attempt failed for the same status is left out until its next_attempt_at is
  // not after `now`.
  [[nodiscard]] virtual model::Result<std::vector<std::int64_t>> Pending(model::Time now) const = 0;
  // The cluster is now at `applied`: no attempt pending, no error.
  [[nodiscard]] virtual model::Status Applied(std::int64_t repo_id,
                                              std::string_view applied) const = 0;
  // An attempt for status `wanted` failed with `error`: the next one comes `retry_delay` after
  // `now`. Returns the failed attempts in a row for `wanted`, this one included.
  [[nodiscard]] virtual model::Result<std::int64_t> Failed(std::int64_t repo_id,
                                                           std::string_view wanted,
                                                           std::string_view error,
                                                           std::chrono::nanoseconds retry_delay,
                                                           model::Time now) const = 0;
  // As RepoStore::Update, but only while the stored status is still `expected`; false (and
  // nothing written) when it is not, or the row is gone. "failed to update repo: <cause>".
  // With `notice`, its deliveries are stored in the same transaction when the row is written.
  [[nodiscard]] virtual model::Result<bool> UpdateRepoIfStatus(
      model::Repo& repo, std::string_view expected, const Notice* notice = nullptr) const = 0;
};

// The gateway to the table deploy_requests, and the status change that goes with a request.
// Thread-safe. Errors: "failed to <operation> deploy request: <cause>".
//
// A request is stored before the record is marked, and a job begins the request when it
// starts and looks for a new one after it stored its outcome; so a request that arrives
// while a job runs is either taken by that job before its clone or found at its end, and
// many requests during one job leave one row: one more job, not one per request. The row of
// a begun request stays until its job ends (Finish), so that a job cut short by a crash or a
// lost lease is carried out again as what was asked.
class DeployRequestStore {
 public:
  virtual ~DeployRequestStore() = default;

  // Stores `request` for the repository, replacing one not yet taken.
  [[nodiscard]] virtual model::Status Put(std::int64_t repo_id,
                                          const DeployRequest& request) const = 0;
  // Stores `request` again unless a newer one is waiting (a job that could not carry it out).
  [[nodiscard]] virtual model::Status Restore(std::int64_t repo_id,
                                              const DeployRequest& request) const = 0;
  // Sets the record to "need_to_deploy" unless a job is running for it ("deploying"), which
  // finds the request when it ends, or it is "deleted". True when the status was set. With
  // `notice`, its deliveries are stored in the same transaction when the status is set.
  [[nodiscard]] virtual model::Result<bool> MarkNeedToDeploy(
      std::int64_t repo_id, const Notice* notice = nullptr) const = 0;
  // The same for a push: also leaves a record alone that is "stopped" or "deleted", so that a
  // push arriving as a client stops or deletes it does not bring the app back.
  [[nodiscard]] virtual model::Result<bool> MarkPushed(std::int64_t repo_id,
                                                       const Notice* notice = nullptr) const = 0;
  // The same after a job stored its outcome: only a record still "deployed" or "err" is set
  // back, never one a client stopped, restarted or deleted meanwhile.
  [[nodiscard]] virtual model::Result<bool> MarkAfterJob(std::int64_t repo_id) const = 0;
  // The repository's request for the job that starts now, the row left in place (with a new
  // token, so that an earlier holder's Finish leaves it alone); empty when there is none.
  [[nodiscard]] virtual model::Result<std::optional<DeployRequest>> Begin(
      std::int64_t repo_id) const = 0;
  // The job of `begun` ended: its row is removed unless `keep` (a failed rollback, retried
  // after the usual wait) or a newer request replaced it. True when another request than the
  // kept one is waiting.
  [[nodiscard]] virtual model::Result<bool> Finish(std::int64_t repo_id, const DeployRequest& begun,
                                                   bool keep) const = 0;
  // Removes and returns the repository's request; empty when there is none.
  [[nodiscard]] virtual model::Result<std::optional<DeployRequest>> Take(
      std::int64_t repo_id) const = 0;
  // Whether a request is waiting for the repository.
  [[nodiscard]] virtual model::Result<bool> Waiting(std::int64_t repo_id) const = 0;
};

// The gateway to the tables hook_secrets (one push-webhook secret per repository) and
// hook_deliveries (the delivery ids seen lately). Thread-safe. Errors:
// "failed to <operation> hook secret: <cause>" and "failed to <operation> hook delivery:
// <cause>".
//
// A secret is 32 random bytes in hex (the text a Git host is given). With a sealing key it is
// stored sealed (AES-256-GCM under the key's SHA-256, bound to the repository id), so the
// table alone does not give it away; without one it is stored as is. A secret stored as is
// stays readable once a key is set; a sealed one needs the key it was sealed under.
class HookStore {
 public:
  virtual ~HookStore() = default;

  // The repository's secret; nothing when it has none.
  [[nodiscard]] virtual model::Result<std::optional<std::string>> Secret(
      std::int64_t repo_id, std::string_view key) const = 0;
  // The repository's secret, made and stored first when it has none. Callers on several
  // instances at once all get the one that was stored first.
  [[nodiscard]] virtual model::Result<std::string> SecretOrNew(std::int64_t repo_id,
                                                               std::string_view key) const = 0;
  // Replaces the repository's secret with a new one and returns it.
  [[nodiscard]] virtual model::Result<std::string> Rotate(std::int64_t repo_id,
                                                          std::string_view key) const = 0;

  // Remembers `delivery` for the repository at `now` (seconds since the epoch); false when it
  // was seen there within kDeliveryMemory. Forgets ids older than that, and a repository's
  // oldest beyond the kept newest (kDeliveriesKept). Ids are kept as their SHA-256, whatever
  // their length.
  [[nodiscard]] virtual model::Result<bool> FirstDelivery(std::int64_t repo_id,
                                                          std::string_view delivery,
                                                          std::int64_t now) const = 0;
  // Forgets `delivery` for the repository (a delivery that could not be carried out).
  [[nodiscard]] virtual model::Status ForgetDelivery(std::int64_t repo_id,
                                                     std::string_view delivery) const = 0;
};

// The gateway to the table app_env: the apps' environment variables, values as the caller
// gives them (a secret's sealed above this store). Thread-safe. Errors:
// "failed to <operation> app env: <cause>".
class EnvStore {
 public:
  virtual ~EnvStore() = default;

  // The repository's variables in byte order of their names.
  [[nodiscard]] virtual model::Result<std::vector<EnvRow>> List(std::int64_t repo_id) const = 0;
  // Removes the variables `unset` names, then writes each of `set` (inserted, or replacing the
  // one of its name) with `updated_at`, as one statement: all of it is stored or nothing.
  // A name in both lists is the caller's mistake (the result is unspecified).
  [[nodiscard]] virtual model::Status Change(std::int64_t repo_id, std::span<const EnvRow> set,
                                             std::span<const std::string> unset,
                                             std::string_view updated_at) const = 0;
  // Removes one variable; false when the repository had none of that name.
  [[nodiscard]] virtual model::Result<bool> Remove(std::int64_t repo_id,
                                                   std::string_view name) const = 0;
  // Every secret variable of every repository.
  [[nodiscard]] virtual model::Result<std::vector<StoredSecret>> Secrets() const = 0;
  // Writes each new stored form where its row still holds the old one (a row changed
  // meanwhile keeps its change); returns how many rows changed.
  [[nodiscard]] virtual model::Result<std::int64_t> Reseal(
      std::span<const ResealedSecret> rows) const = 0;
};

// What an app's settings ask of the cluster once a client changed them (CLUSTER_LIFECYCLE=on):
// kubectl scale for a new replica count alone, the manifests applied again for anything else.
inline constexpr std::string_view kAppActionScale = "scale";
inline constexpr std::string_view kAppActionApply = "apply";

// The action waiting for a repository: its kind, the request it answers (each request counts
// one up), the failed attempts so far.
struct AppAction {
  std::string kind{};
  std::int64_t generation = 0;
  std::int64_t attempts = 0;
  friend bool operator==(const AppAction&, const AppAction&) = default;
};

// The gateway to the tables app_settings (one row per app that has settings), app_domains (who
// holds each custom host name) and app_actions (the cluster work they ask for). Thread-safe.
// Errors: "failed to <operation> app settings: <cause>".
class AppSettingsStore {
 public:
  virtual ~AppSettingsStore() = default;

  // The repository's settings; the defaults when it has none.
  [[nodiscard]] virtual model::Result<model::AppSettings> Get(std::int64_t repo_id) const = 0;
  // Stores `settings` for the repository: first takes each of its domains that no other record
  // holds (a deleted record holds none), then writes the row, then gives up the names no
  // longer listed. A name another record holds fails the call with kConflict "domain <name> is
  // used by another app", and the names this call took are given up again: nothing changed.
  [[nodiscard]] virtual model::Status Put(std::int64_t repo_id,
                                          const model::AppSettings& settings) const = 0;

  // Asks for `kind` (kAppActionScale or kAppActionApply) for the repository: a waiting apply
  // stays an apply (it scales too); the request's generation is one more than the last, and
  // a failed earlier attempt's wait is over.
  [[nodiscard]] virtual model::Status Request(std::int64_t repo_id,
                                              std::string_view kind) const = 0;
  // The action waiting for the repository; empty when none.
  [[nodiscard]] virtual model::Result<std::optional<AppAction>> Action(
      std::int64_t repo_id) const = 0;
  // IDs (ascending) of the records "deployed" with an image whose action is due at `now`.
  [[nodiscard]] virtual model::Result<std::vector<std::int64_t>> Due(model::Time now) const = 0;
  // The action of `generation` is done: removed, unless a newer request replaced it.
  [[nodiscard]] virtual model::Status Done(std::int64_t repo_id, std::int64_t generation) const = 0;
  // The action of `generation` failed with `error`: tried again `retry_delay` after `now`,
  // unless a newer request replaced it. Returns the failed attempts in a row.
  [[nodiscard]] virtual model::Result<std::int64_t> Failed(std::int64_t repo_id,
                                                           std::int64_t generation,
                                                           std::string_view error,
                                                           std::chrono::nanoseconds retry_delay,
                                                           model::Time now) const = 0;
};

// The gateway to the tables notification_subscriptions and notification_outbox. Thread-safe.
// Errors: "failed to <operation> notification: <cause>". Times in Unix milliseconds; on
// PostgreSQL the leases run on the server's clock.
class NotificationStore {
 public:
  virtual ~NotificationStore() = default;

  // Stores `s` (repo_id set; url, events, format, secret in its stored form) unless the
  // repository has kMaxSubscriptionsPerRepo or all repositories kMaxSubscriptions already
  // (kConflict "notification limit reached"); sets s.id.
  [[nodiscard]] virtual model::Status Subscribe(Subscription& s) const = 0;
  // The repository's subscriptions, oldest first, without secrets.
  [[nodiscard]] virtual model::Result<std::vector<Subscription>> List(
      std::int64_t repo_id) const = 0;
  // The repository's subscription `id` without its secret; empty when there is none.
  [[nodiscard]] virtual model::Result<std::optional<Subscription>> Get(std::int64_t repo_id,
                                                                       std::int64_t id) const = 0;
  // Removes the repository's subscription `id` and its deliveries; false when there was none.
  [[nodiscard]] virtual model::Result<bool> Unsubscribe(std::int64_t repo_id,
                                                        std::int64_t id) const = 0;
  // Makes the server-wide subscriptions exactly `urls` (every event, json, no stored secret):
  // missing ones are added, others removed with their deliveries.
  [[nodiscard]] virtual model::Status SetServerWide(std::span<const std::string> urls) const = 0;
  // The subscription's newest `limit` deliveries, newest first.
  [[nodiscard]] virtual model::Result<std::vector<Delivery>> Deliveries(
      std::int64_t subscription_id, std::int64_t limit) const = 0;

  // Takes for `instance`, with a lease of `lease_ms`, the oldest pending delivery of each
  // subscription whose turn has come (next_attempt_at not after `now`), at most `limit`,
  // leaving out subscriptions whose oldest delivery a live lease holds or that `busy` names
  // (those this instance is sending). So a subscription's deliveries go out in order and one
  // instance at a time holds each.
  [[nodiscard]] virtual model::Result<std::vector<DueDelivery>> Claim(
      std::string_view instance, std::int64_t limit, std::int64_t lease_ms, std::int64_t now,
      std::span<const std::int64_t> busy) const = 0;
  // Records `attempt` on delivery `id` while `instance` holds it, and gives the lease up;
  // false when another instance took it over. A finished delivery beyond the subscription's
  // newest kDeliveriesShown finished ones is removed.
  [[nodiscard]] virtual model::Result<bool> Record(std::int64_t id, std::string_view instance,
                                                   const Attempt& attempt) const = 0;
  // Gives up every lease `instance` holds (a stopping instance).
  [[nodiscard]] virtual model::Status Release(std::string_view instance) const = 0;
  // Pending deliveries per subscription, (subscription id, count).
  [[nodiscard]] virtual model::Result<std::vector<std::pair<std::int64_t, std::int64_t>>>
  PendingCounts() const = 0;
  // Removes the subscription's oldest pending deliveries beyond its newest `keep`; how many.
  [[nodiscard]] virtual model::Result<std::int64_t> DropOldest(std::int64_t subscription_id,
                                                               std::int64_t keep) const = 0;
};

// The job queue as the records show it: the jobs an instance holds (on SQLite: the records
// being deployed) in the order they were taken, then the records waiting ("need_to_deploy",
// "restarting", or "deploying" left by a holder whose lease ran out) in the order a claim
// takes them (lowest id first). Thread-safe. Errors: "failed to list queue: <cause>".
class QueueStore {
 public:
  virtual ~QueueStore() = default;

  // The whole queue, or one user's entries when `user_id` is set.
  [[nodiscard]] virtual model::Result<std::vector<QueueEntry>> List(
      const std::optional<std::string>& user_id = std::nullopt) const = 0;
  // How many entries the queue has.
  [[nodiscard]] virtual model::Result<std::int64_t> Length() const = 0;
};

// The stored key of a push webhook's delivery id: its SHA-256 in hex.
[[nodiscard]] std::string DeliveryKey(std::string_view delivery);

// Claiming work when several instances share one database: the repos table is the job queue. A
// record is taken with a lease (the instance's name and a time on the server's clock) that the
// instance renews while the job runs; a lease that ran out is free for any instance to take,
// and its holder's unfinished deployment is recorded as interrupted. Thread-safe.
class ClaimStore {
 public:
  virtual ~ClaimStore() = default;

  // Takes up to `limit` waiting records ("need_to_deploy", or "deploying" left by a job
  // whose lease ran out) that no live lease holds, lowest id first, leaving out `exclude`
  // (the jobs this instance runs) and the rows another instance is claiming at this moment.
  // One statement: a record is never given to two callers.
  // Every claim raises the record's generation. With `caps`, the claims live at once (on
  // every instance) stay within them: the claim counts them under a lock all capped claims
  // take, so two instances claiming at once cannot both take the last place.
  [[nodiscard]] virtual model::Result<std::vector<ClaimedRecord>> Claim(
      std::string_view instance, std::int64_t limit, std::chrono::milliseconds lease,
      std::span<const std::int64_t> exclude = {}, ClaimCaps caps = {}) const = 0;
  // Takes those of `ids` that no live lease holds, whatever their status (the lifecycle's
  // due actions), within `caps` as Claim.
  [[nodiscard]] virtual model::Result<std::vector<ClaimedRecord>> ClaimIds(
      std::string_view instance, std::span<const std::int64_t> ids, std::chrono::milliseconds lease,
      ClaimCaps caps = {}) const = 0;
  // The generation of `instance`'s claim on the record; empty when it holds none.
  [[nodiscard]] virtual model::Result<std::optional<std::int64_t>> Generation(
      std::int64_t id, std::string_view instance) const = 0;
  // Whether `fence`'s claim still holds (the instance claims the record with that
  // generation); a false answer loses the fence.
  [[nodiscard]] virtual model::Result<bool> Holds(const Fence& fence) const = 0;
  // Extends the leases of `ids` that `instance` still holds; returns those, the others
  // (released, or taken over after their lease ran out) are not touched.
  [[nodiscard]] virtual model::Result<std::vector<std::int64_t>> Renew(
      std::string_view instance, std::span<const std::int64_t> ids,
      std::chrono::milliseconds lease) const = 0;
  // Gives the record up if `instance` still holds it.
  [[nodiscard]] virtual model::Status Release(std::int64_t id, std::string_view instance) const = 0;

  // The records in "err", lowest id first.
  [[nodiscard]] virtual model::Result<std::vector<FailedRecord>> Failed() const = 0;
  // Puts a failed record back to "need_to_deploy" (no last_error, updated_at `now`) if it is
  // still in "err" with updated_at `read_updated_at`; true when this call made the change, so
  // one caller wins however many try at once.
  [[nodiscard]] virtual model::Result<bool> ResetForRetry(std::int64_t id,
                                                          std::string_view read_updated_at,
                                                          const model::Time& now) const = 0;
};

// The gateway to the table previews: the preview environments of the repositories. Their
// deployment rows are the deployment store's, under each preview's Key(). Thread-safe.
// Errors: "failed to <operation> preview: <cause>".
class PreviewStore {
 public:
  virtual ~PreviewStore() = default;

  // Inserts p.name of p.repo_id at p.ref, "need_to_deploy", touched at `now`; a row of that
  // name that is Gone() is taken again (its history goes on). On success fills `p` from the
  // row. kConflict "preview name is taken" while one of that name is not gone.
  [[nodiscard]] virtual model::Status Create(Preview& p, model::Time now) const = 0;
  // The preview; empty when there is none.
  [[nodiscard]] virtual model::Result<std::optional<Preview>> Get(std::int64_t repo_id,
                                                                  std::string_view name) const = 0;
  [[nodiscard]] virtual model::Result<std::optional<Preview>> GetById(std::int64_t id) const = 0;
  // The repository's previews, gone ones included, in byte order of their names.
  [[nodiscard]] virtual model::Result<std::vector<Preview>> List(std::int64_t repo_id) const = 0;
  // Every preview that is not gone, lowest id first.
  [[nodiscard]] virtual model::Result<std::vector<Preview>> Live() const = 0;
  // The repository's previews that are not gone.
  [[nodiscard]] virtual model::Result<std::int64_t> CountLive(std::int64_t repo_id) const = 0;
  // A job's write: status, commit, image_tag, last_error, applied and note of row p.id, stamped
  // `now` (touched too), only while the stored status is `expected`; false (nothing written)
  // when it is not. With `finish` (the job's end) a redeploy asked while the job ran wins: the
  // status becomes "need_to_deploy" instead, and the request is cleared.
  [[nodiscard]] virtual model::Result<bool> UpdateIfStatus(const Preview& p,
                                                           std::string_view expected,
                                                           model::Time now,
                                                           bool finish = false) const = 0;
  // A new deployment is asked, at `ref` (empty: the ref it has): a preview whose job runs
  // ("deploying") gets one more job after it, any other "need_to_deploy"; a deleted one
  // nothing (false).
  [[nodiscard]] virtual model::Result<bool> Redeploy(std::int64_t id, std::string_view ref,
                                                     model::Time now) const = 0;
  // The preview is to be torn down: "deleted" with `note`, its teardown pending; false when it
  // was deleted already.
  [[nodiscard]] virtual model::Result<bool> TearDown(std::int64_t id,
                                                     const std::optional<std::string>& note,
                                                     model::Time now) const = 0;
  // The repository was stopped ("stopped": its previews that are neither stopped nor deleted
  // are stopped), deleted ("deleted": every one not deleted is torn down, with `note`), or
  // restarted or redeployed ("need_to_deploy": the stopped ones deploy again). How many
  // changed.
  [[nodiscard]] virtual model::Result<std::int64_t> FollowParent(
      std::int64_t repo_id, std::string_view status, const std::optional<std::string>& note,
      model::Time now) const = 0;
  // Claims the preview's job for `instance` until `until_ms` when no instance holds it, this
  // one does, or its holder's lease ran out before `now_ms`; true when claimed. With `caps`
  // (a shared database), also only while the live claims of records and previews, in all and
  // of the parent repository's user, stay below them.
  [[nodiscard]] virtual model::Result<bool> Claim(std::int64_t id, std::string_view instance,
                                                  std::int64_t now_ms, std::int64_t until_ms,
                                                  ClaimCaps caps = {}) const = 0;
  [[nodiscard]] virtual model::Status Release(std::int64_t id, std::string_view instance) const = 0;
  // Extends every claim `instance` holds until `until_ms`.
  [[nodiscard]] virtual model::Status Renew(std::string_view instance,
                                            std::int64_t until_ms) const = 0;
  // At the start of the only process on the database: the previews left "deploying" go back to
  // "need_to_deploy" and every claim is given up. How many were deploying.
  [[nodiscard]] virtual model::Result<std::int64_t> RecoverInterrupted() const = 0;
};

// The shared database handle, safe for use from many threads; it owns the stores it hands out,
// which live as long as it does.
class Database {
 public:
  virtual ~Database() = default;

  [[nodiscard]] virtual RepoStore& Repos() = 0;
  [[nodiscard]] virtual DeploymentStore& Deployments() = 0;
  [[nodiscard]] virtual LifecycleStore& Lifecycle() = 0;
  [[nodiscard]] virtual DeployRequestStore& DeployRequests() = 0;
  [[nodiscard]] virtual HookStore& Hooks() = 0;
  [[nodiscard]] virtual EnvStore& Env() = 0;
  [[nodiscard]] virtual AppSettingsStore& AppSettings() = 0;
  [[nodiscard]] virtual NotificationStore& Notifications() = 0;
  [[nodiscard]] virtual QueueStore& Queue() = 0;
  [[nodiscard]] virtual CommitStore& Commits() = 0;
  // The previews store, made on first use over this database (previews.cc).
  [[nodiscard]] virtual PreviewStore& Previews();
  // A hook store that keeps `kept` delivery ids per repository instead of kDeliveriesKept
  // (tests give fewer).
  [[nodiscard]] virtual std::unique_ptr<HookStore> NewHookStore(std::int64_t kept) = 0;
  // The claims, where several instances share the database; nullptr where it is this
  // process's alone (there a "deploying" record or "running" deployment left at start is this
  // process's own, recovered at start rather than by leases).
  [[nodiscard]] virtual ClaimStore* Claims() = 0;
  // The connection string other instances reach the same database with, for the event
  // relay; empty where the database is this process's alone.
  [[nodiscard]] virtual std::string SharedConninfo() const = 0;

  // Runs the migrations of `dir` (see Migrate).
  [[nodiscard]] virtual model::Status Migrate(const std::string& dir) = 0;
  // The write path: runs one statement of the backend's SQL with `args` bound, batched with
  // the writes waiting at the same moment into one transaction and one commit; the result
  // comes once that commit succeeded. For tools and tests that plant rows the stores would
  // never write.
  [[nodiscard]] virtual model::Result<ExecResult> Exec(std::string_view sql,
                                                       std::span<const Arg> args) = 0;
  // Runs a text of statements of the backend's SQL with no parameter values (a migration, a
  // seed). Statements run before a failing one stay applied.
  [[nodiscard]] virtual model::Status ExecBatch(std::string_view text) = 0;
  // Refuses later calls with "sql: database is closed" and returns once the writes already
  // accepted have finished. Idempotent.
  virtual void Close() = 0;

 private:
  std::once_flag previews_once_;
  std::unique_ptr<PreviewStore> previews_;
};

// Makes a handle on SQLite at `path` (relative to the working directory unless absolute).
// Touches no file: a path that cannot be opened fails the first statement, not this call.
[[nodiscard]] std::unique_ptr<Database> Open(std::string path);

// Makes a handle on the PostgreSQL server `conninfo` names (a libpq connection string or
// URI), with at most `pool_size` connections. Connects to nothing yet: the first statement
// does, and fails with the server's message when it cannot.
[[nodiscard]] std::unique_ptr<Database> OpenPostgres(std::string conninfo, std::size_t pool_size);

// Where the records live: PostgreSQL at `database_url` when it is set (several instances may
// share it), else SQLite at `db_path`.
struct DatabaseSettings {
  std::string db_path{};
  std::string database_url{};
  std::size_t pool_size = 0;  // PostgreSQL connections at most
};
[[nodiscard]] std::unique_ptr<Database> NewDatabase(DatabaseSettings settings);

// Runs every ".sql" entry of `dir` in byte order of the names, each file as one batch on one
// connection, logging "Running migration: <name>" before each; on PostgreSQL those of the
// folder "postgres" inside `dir`, under a lock so that instances starting together take turns.
// Errors: "failed to read migration directory: <cause>", "failed to run migration <name>:
// <cause>".
[[nodiscard]] inline model::Status Migrate(Database& db, const std::string& dir = "./migrations") {
  return db.Migrate(dir);
}

// RepoStore::CountByStatus of `db`.
[[nodiscard]] inline model::Result<std::vector<std::pair<std::string, std::int64_t>>> CountByStatus(
    Database& db) {
  return db.Repos().CountByStatus();
}

// The repos store of `db`.
[[nodiscard]] inline RepoStore& NewRepoStore(Database& db) { return db.Repos(); }

}  // namespace korvane::db
