#pragma once

// The records the stores read and write, and the values their statements take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/model/repo.h"
#include "internal/model/time.h"

namespace korvane::db {

// A parameter value: NULL, a 64-bit integer or a text bound with its exact bytes.
using Arg = std::variant<std::monostate, std::int64_t, std::string_view>;
// NULL when absent, else the text (an empty text stays an empty text).
[[nodiscard]] inline Arg TextOrNull(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

// What a write statement did.
struct ExecResult {
  std::int64_t last_insert_id = 0;
  std::int64_t rows_affected = 0;
};

// Lets a list read end early: `take` sees each record as it is read, before it is kept; when
// it answers false the read stops there (that record left out), the result is what was kept
// so far, and `stopped` is set. The PostgreSQL store has its whole result in hand before the
// first record goes through `take`, so there the memory of the read is spent already.
struct ListBound {
  std::function<bool(const model::Repo&)> take;
  bool stopped = false;
};

// Kinds and states of a deployment row.
inline constexpr std::string_view kDeploymentKindBuild = "build";
inline constexpr std::string_view kDeploymentKindRollback = "rollback";
// A change of the app's environment variables carried to the cluster (CLUSTER_LIFECYCLE=on).
inline constexpr std::string_view kDeploymentKindEnv = "env";
inline constexpr std::string_view kDeploymentRunning = "running";
inline constexpr std::string_view kDeploymentSucceeded = "succeeded";
inline constexpr std::string_view kDeploymentFailed = "failed";
inline constexpr std::string_view kDeploymentInterrupted = "interrupted";
inline constexpr std::string_view kDeploymentCancelled = "cancelled";

// The log a row left "running" by a stopped process gets when it had none.
inline constexpr std::string_view kInterruptedLog =
    "korvane stopped during this deployment; its log was not saved\n";
// The line such a row's log gets after the lines saved while it ran.
inline constexpr std::string_view kInterruptedNote =
    "korvane stopped during this deployment; its later lines were not saved\n";

// One job a worker ran for a repository.
struct Deployment {
  std::int64_t id = 0;
  std::int64_t repo_id = 0;
  std::int64_t number = 0;  // 1, 2, 3 ... per repository
  std::string kind{};
  std::string state{};
  std::optional<std::string> note{};
  std::optional<std::string> image_tag{};
  std::optional<std::string> error{};
  model::Time started_at{};
  std::optional<model::Time> finished_at{};  // empty while running
  std::optional<std::string> log{};          // read by Get and Latest only
};

// What the cluster was last brought to for a repository.
inline constexpr std::string_view kAppliedRunning = "running";
inline constexpr std::string_view kAppliedScaledToZero = "scaled_to_zero";
inline constexpr std::string_view kAppliedDeleted = "deleted";

// One row of the table lifecycle.
struct LifecycleRow {
  std::int64_t repo_id = 0;
  std::optional<std::string> applied{};  // empty: nothing known
  std::optional<std::string> wanted{};   // the status the last failed attempt answered
  std::int64_t attempts = 0;             // failed attempts in a row for `wanted`
  std::int64_t next_attempt_at = 0;      // Unix nanoseconds
  std::optional<std::string> last_error{};
};

inline constexpr std::string_view kRequestRedeploy = "redeploy";
inline constexpr std::string_view kRequestRollback = "rollback";
// With CLUSTER_LIFECYCLE=on: carry a change of the environment variables to the app (the
// Secret applied with the image it runs, the Deployment restarted), no clone, no build.
inline constexpr std::string_view kRequestEnv = "env";

// What a repository's next job is asked to do.
struct DeployRequest {
  std::string kind{};       // kRequestRedeploy or kRequestRollback
  std::int64_t number = 0;  // rollback: the deployment rolled back to
  std::string image{};      // rollback: the image that deployment ran
  std::int64_t token = 0;   // set by Begin: which version of the row the job carries out
};

// How long a push webhook's delivery id is remembered, and how many per repository at most
// (the oldest go first beyond that).
inline constexpr std::chrono::hours kDeliveryMemory{24};
inline constexpr std::int64_t kDeliveriesKept = 1000;

// One environment variable of an app, its value as stored (a secret's sealed, see
// internal/appenv/keyring.h).
struct EnvRow {
  std::string name{};
  bool secret = false;
  std::string value{};
  std::string updated_at{};  // the stored time form
};

// A secret variable of any app, for the re-sealing under a new key at start.
struct StoredSecret {
  std::int64_t repo_id = 0;
  std::string name{};
  std::string value{};  // as stored
};

// A secret's new stored form, written only while the row still holds `old_value`.
struct ResealedSecret {
  std::int64_t repo_id = 0;
  std::string name{};
  std::string old_value{};
  std::string value{};
};

// A record this instance now holds.
struct ClaimedRecord {
  std::int64_t id = 0;
  std::string status{};  // as stored after the claim
  // The record had a job whose holder is gone: its "running" deployments became
  // "interrupted" and a "deploying" status went back to "need_to_deploy".
  bool recovered = false;
  std::int64_t generation = 0;  // the claim's generation (see fence.h)
};

// One job of the queue: a record waiting for a worker, or one whose job an instance holds.
struct QueueEntry {
  std::int64_t repo_id = 0;
  std::string repo_url{};
  std::optional<std::string> user_id{};
  std::string kind{};                    // "build", "rollback", "restart", "stop", "delete"
  bool running = false;                  // held by an instance (or, on SQLite, deploying)
  std::optional<std::string> instance;   // the holder, on a shared database
  std::string since{};                   // stored time: claimed, or waiting since
  std::optional<std::string> preview{};  // the preview's name, for a preview's job
};

// Caps a claim keeps to across all instances; 0: none.
struct ClaimCaps {
  std::int64_t total = 0;     // live claims at most
  std::int64_t per_user = 0;  // live claims of one user_id at most (records without one: none)
};

// A failed record and its updated_at exactly as stored, for the retry's compare-and-set.
struct FailedRecord {
  std::int64_t id = 0;
  std::string updated_at{};
};

// The event a status write causes, for the notification outbox: given to the write, it also
// stores one pending delivery per subscription that takes `event` (the repository's own and
// the server-wide ones), in the write's own transaction, with the record as written. None is
// stored when the write changes no row, and none when nothing subscribes.
struct Notice {
  // What the delivery says of the deployment.
  enum class Deployment {
    kLatest,   // the repository's newest row as it stands (null when it has none)
    kOpening,  // the row the job opens right after this write: the next number, of `kind`
    kClosing,  // the running row as the job closes it: in `state`, with the record's error
  };
  std::string_view event{};
  Deployment deployment = Deployment::kLatest;
  std::string_view kind{};   // kOpening
  std::string_view state{};  // kClosing
};

// One notification subscription.
struct Subscription {
  std::int64_t id = 0;
  std::optional<std::int64_t> repo_id{};  // empty: server-wide
  std::string url{};
  std::vector<std::string> events{};  // event names, or "*"
  std::string format{};               // "json" or "slack"
  std::string secret{};               // stored form (sealed or as is); empty when not read
};

// Subscriptions at most, in all and per repository (server-wide ones not counted).
inline constexpr std::int64_t kMaxSubscriptions = 1000;
inline constexpr std::int64_t kMaxSubscriptionsPerRepo = 20;
// Pending deliveries a subscription keeps at most; beyond that the oldest are dropped.
inline constexpr std::int64_t kMaxPendingDeliveries = 10000;
// Finished deliveries kept per subscription, for the deliveries list.
inline constexpr std::int64_t kDeliveriesShown = 50;

inline constexpr std::string_view kDeliveryPending = "pending";
inline constexpr std::string_view kDeliveryDelivered = "delivered";
inline constexpr std::string_view kDeliveryFailed = "failed";  // given up

// One row of the notification outbox. Times in Unix milliseconds.
struct Delivery {
  std::int64_t id = 0;
  std::int64_t subscription_id = 0;
  std::string delivery_id{};  // the X-Korvane-Delivery header: the same on every attempt
  std::string event{};
  std::int64_t repo_id = 0;
  std::string repo_url{};  // as stored: hidden when sent
  std::string user_id{};
  std::string status{};
  std::optional<std::string> image_tag{};
  std::optional<std::int64_t> deployment_number{};
  std::optional<std::string> deployment_kind{};
  std::optional<std::string> deployment_state{};
  std::optional<std::string> deployment_error{};
  std::string event_time{};  // RFC 3339
  std::int64_t written_at = 0;
  std::string state{};
  std::int64_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  std::optional<std::int64_t> last_attempt_at{};
  std::optional<std::int64_t> status_code{};
  std::optional<std::string> answer{};  // the first 1 KiB of the last answer, or why none came
};

// A pending delivery an instance now holds, with what sending it needs.
struct DueDelivery {
  Delivery delivery{};
  Subscription subscription{};  // secret in its stored form
};

// The outcome of one attempt at a delivery.
struct Attempt {
  std::string state{};  // kDeliveryPending (to be tried again), kDeliveryDelivered, kDeliveryFailed
  std::int64_t at = 0;  // when it was made
  std::int64_t next_attempt_at = 0;  // pending: when to try again
  std::optional<std::int64_t> status_code{};
  std::optional<std::string> answer{};
};

}  // namespace korvane::db
