#pragma once

// The store behaviours SQLite and PostgreSQL share: one body per case, run by a thin test on
// each backend (the SQLite store tests and pg_store_test.cc). Test-only. A body reports through
// GoogleTest; a fatal failure ends the body, not the test that called it.

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "internal/db/store.h"
#include "internal/model/repo.h"

namespace korvane::db::cases {

// What a body needs of its backend beyond the stores.
struct Backend {
  Database& db;
  // Runs SQL text beside the stores, for planting values they would never write; a failure
  // fails the test.
  std::function<void(const std::string& sql)> exec;
};

// A repo of `user` with `status`, created through the store.
model::Repo Created(Database& db, std::string user, std::string status = "need_to_deploy");

// Create, read, update and list in three zones. `stored` checks, per zone, the stored form of
// the row beside the store: each backend shows a stored value its own way.
using StoredRepoCheck = std::function<void(const model::Repo& fresh, const model::Repo& changed)>;
void RepoRoundTripInEachZone(const Backend& b, const StoredRepoCheck& stored);
void RepoStoredTimesKeepInstantAndOffset(const Backend& b);
void RepoListsNewestFirstAndEmpty(const Backend& b);
// Each text once in every column and once with a 1 MiB tail in every column but status;
// `extra` are texts only this backend takes (PostgreSQL refuses NUL and invalid UTF-8).
// Returns how many records it wrote.
std::size_t RepoTextsKeepTheirBytes(const Backend& b, std::span<const std::string> extra = {});
// The missing-table half drops the table with `drop_sql`, then expects every call to fail
// with its operation and `cause`.
void RepoMissingRowsAndMissingTable(const Backend& b, const std::string& drop_sql,
                                    const std::string& cause);
void CountsByStatusInByteOrder(const Backend& b);

void DeploymentOpenCloseAndRead(const Backend& b);
void DeploymentRetentionKeepsTheNewest(const Backend& b);
void DeploymentRetentionKeepsRollbackTargets(const Backend& b);
void DeploymentReopenedRowRunsAgainAndClosesOnce(const Backend& b);
void DeploymentRecoveryMarksRunningRowsInterrupted(const Backend& b);

void LifecyclePendingFollowsStatusAndApplied(const Backend& b);
void LifecycleFailureWaitsForItsRetryTimeOnlyForTheSameStatus(const Backend& b);
void LifecycleHugeRetryDelayDoesNotWrap(const Backend& b);
void LifecycleConditionalUpdateWritesOnlyWhileTheStatusIsUnchanged(const Backend& b);

void DeployRequestLaterReplacesRestoreKeepsAndTakeEmpties(const Backend& b);
void DeployRequestMarkLeavesARunningJobAlone(const Backend& b);
void DeployRequestMarkPushedLeavesStoppedDeletedAndRunningAlone(const Backend& b);

// Secrets with `key` as the sealing key (empty: stored as is).
void HookSecretsOnePerRepositoryMadeOnceAndRotated(const Backend& b, const std::string& key);
void HookDeliveriesRememberedForADayPerRepositoryAndBounded(const Backend& b);

void DeployRequestBegunStaysUntilItsJobEnds(const Backend& b);

}  // namespace korvane::db::cases
