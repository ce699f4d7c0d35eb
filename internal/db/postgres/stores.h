/*
 * Declares free functions with no state of their own: each takes the PgDatabase to work on as its
 * first argument and reports failure through a model::Status or model::Result that must not be
 * ignored. Where a Result holds an optional, the error means the call failed and the empty
 * optional means there was nothing to return. A Result<bool> has two layers as well: testing the
 * Result tells whether the call succeeded, and only its value gives the answer. Functions taking a
 * non-const Repo or Deployment can write into the caller's object.
 */
#pragma once

// The PostgreSQL bodies of the stores, called by each store method when its Database is on
// PostgreSQL. Same behaviour and error texts as the SQLite bodies beside them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/deploy_requests.h"
#include "internal/db/deployment_store.h"
#include "internal/db/hook_store.h"
#include "internal/db/lifecycle_store.h"
#include "internal/db/postgres/pg.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"
#include "internal/model/time.h"

namespace korvane::db::pgstore {

// RepoStore
[[nodiscard]] model::Status CreateRepo(PgDatabase& pg, model::Repo& repo);
// Has no empty optional to return, unlike GetDeployment or GetLifecycle: the caller gets a repo or
// an error.
[[nodiscard]] model::Result<model::Repo> GetRepo(PgDatabase& pg, std::int64_t id);
// Carries no expected status, so the signature gives no way to make the write depend on one;
// UpdateRepoIfStatus is the form for that.
[[nodiscard]] model::Status UpdateRepo(PgDatabase& pg, model::Repo& repo);
// No match and a failed read stay apart: the first is an empty vector, the second an error.
[[nodiscard]] model::Result<std::vector<model::Repo>> ListReposByStatus(PgDatabase& pg,
                                                                        std::string_view status);
[[nodiscard]] model::Result<std::vector<model::Repo>> ListReposByUser(PgDatabase& pg,
                                                                      std::string_view user_id);

// DeploymentStore
[[nodiscard]] model::Status OpenDeployment(PgDatabase& pg, Deployment& d);
// repo_id and keep are both plain 64-bit integers, so swapping them compiles without a warning.
[[nodiscard]] model::Status PruneDeployments(PgDatabase& pg, std::int64_t repo_id,
                                             std::int64_t keep, bool keep_targets);
// Like OpenDeployment and CloseDeployment, takes the deployment by non-const reference, so a
// caller should not count on its fields being unchanged afterwards.
[[nodiscard]] model::Status ReopenDeployment(PgDatabase& pg, Deployment& d);
[[nodiscard]] model::Status CloseDeployment(PgDatabase& pg, Deployment& d);
[[nodiscard]] model::Result<std::vector<Deployment>> ListDeployments(PgDatabase& pg,
                                                                     std::int64_t repo_id);
// Addresses a deployment by repository and number, whereas SaveDeploymentLog takes a single id;
// the two integers are not interchangeable.
[[nodiscard]] model::Result<std::optional<Deployment>> GetDeployment(PgDatabase& pg,
                                                                     std::int64_t repo_id,
                                                                     std::int64_t number);
[[nodiscard]] model::Result<std::optional<Deployment>> LatestDeployment(PgDatabase& pg,
                                                                        std::int64_t repo_id);
// A false value is a successful call with a negative answer, so a caller has to look at the value
// as well as at the error.
[[nodiscard]] model::Result<bool> SaveDeploymentLog(PgDatabase& pg, std::int64_t id,
                                                    std::string_view state, std::string_view log);
[[nodiscard]] model::Result<std::int64_t> RecoverInterruptedDeployments(PgDatabase& pg);

// LifecycleStore
[[nodiscard]] model::Result<std::optional<LifecycleRow>> GetLifecycle(PgDatabase& pg,
                                                                      std::int64_t repo_id);
// Gives back ids only; the row behind an id has to be read with GetLifecycle, and may have changed
// or gone by then.
[[nodiscard]] model::Result<std::vector<std::int64_t>> PendingLifecycle(PgDatabase& pg,
                                                                        std::int64_t now_nanos);
[[nodiscard]] model::Status LifecycleApplied(PgDatabase& pg, std::int64_t repo_id,
                                             std::string_view applied);
// wanted and error are neighbouring string views that the compiler cannot tell apart, so their
// order matters at the call.
[[nodiscard]] model::Result<std::int64_t> LifecycleFailed(PgDatabase& pg, std::int64_t repo_id,
                                                          std::string_view wanted,
                                                          std::string_view error,
                                                          std::int64_t next_attempt_at);
// The conditional counterpart of UpdateRepo: `expected` is the status the caller believes the row
// has, and the bool lets it tell a refused update from a failed one.
[[nodiscard]] model::Result<bool> UpdateRepoIfStatus(PgDatabase& pg, model::Repo& repo,
                                                     std::string_view expected);

// DeployRequestStore
[[nodiscard]] model::Status PutDeployRequest(PgDatabase& pg, std::int64_t repo_id,
                                             const DeployRequest& request);
[[nodiscard]] model::Status RestoreDeployRequest(PgDatabase& pg, std::int64_t repo_id,
                                                 const DeployRequest& request);
[[nodiscard]] model::Result<bool> MarkNeedToDeploy(PgDatabase& pg, std::int64_t repo_id,
                                                   bool after_job);
// The request returned here has the type that FinishDeployRequest takes as `begun`, so a caller
// keeps it for as long as the work on it lasts.
[[nodiscard]] model::Result<std::optional<DeployRequest>> BeginDeployRequest(PgDatabase& pg,
                                                                             std::int64_t repo_id);
// `begun` is const: the caller's copy is only compared or read, and the outcome comes back in the
// bool.
[[nodiscard]] model::Result<bool> FinishDeployRequest(PgDatabase& pg, std::int64_t repo_id,
                                                      const DeployRequest& begun, bool keep);
[[nodiscard]] model::Result<bool> MarkPushed(PgDatabase& pg, std::int64_t repo_id);
[[nodiscard]] model::Result<std::optional<DeployRequest>> TakeDeployRequest(PgDatabase& pg,
                                                                            std::int64_t repo_id);
[[nodiscard]] model::Result<bool> DeployRequestWaiting(PgDatabase& pg, std::int64_t repo_id);

// HookStore: the stored form of the secrets (HookStore seals and opens them), the delivery
// ids by their stored key; errors are PostgreSQL's, HookStore wraps them.
[[nodiscard]] model::Result<std::optional<std::string>> GetHookSecret(PgDatabase& pg,
                                                                      std::int64_t repo_id);
// `stored` is the sealed form already; passing a plain secret would compile just as well, since
// both are text.
[[nodiscard]] model::Status InsertHookSecret(PgDatabase& pg, std::int64_t repo_id,
                                             std::string_view stored, std::string_view created_at);
[[nodiscard]] model::Status ReplaceHookSecret(PgDatabase& pg, std::int64_t repo_id,
                                              std::string_view stored, std::string_view created_at);
// now, oldest and kept are three adjacent integers of one type: a call with them in another order
// compiles and gives wrong answers.
[[nodiscard]] model::Result<bool> FirstHookDelivery(PgDatabase& pg, std::int64_t repo_id,
                                                    std::string_view delivery, std::int64_t now,
                                                    std::int64_t oldest, std::int64_t kept);
[[nodiscard]] model::Status ForgetHookDelivery(PgDatabase& pg, std::int64_t repo_id,
                                               std::string_view delivery);

// CountByStatus
[[nodiscard]] model::Result<std::vector<std::pair<std::string, std::int64_t>>> CountByStatus(
    PgDatabase& pg);

}  // namespace korvane::db::pgstore
