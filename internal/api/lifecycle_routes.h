#pragma once

#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/api/router.h"
#include "internal/api/services.h"

namespace korvane::api {

inline constexpr std::string_view kRedeployPattern = "/api/repos/{id}/redeploy";
inline constexpr std::string_view kPushHookPattern = "/api/repos/{id}/hooks/push";
inline constexpr std::string_view kHooksPattern = "/api/repos/{id}/hooks";
inline constexpr std::string_view kRotateHookPattern = "/api/repos/{id}/hooks/rotate";
inline constexpr std::string_view kRollbackPattern =
    "/api/repos/{id}/deployments/{number}/rollback";

// The header of a signed webhook body.
inline constexpr std::string_view kSignatureHeader = "X-Hub-Signature-256";
// The headers that name a webhook delivery, one per Git host; a delivery sent again keeps
// its id.
inline constexpr std::string_view kDeliveryHeaders[] = {"X-GitHub-Delivery", "X-Gitea-Delivery",
                                                        "X-Gogs-Delivery"};

// POST .../redeploy: the record back to "need_to_deploy" (fresh clone, build, push, apply);
// 200 with the record, "repo_updated" on the bus.
[[nodiscard]] Reply redeployRepo(const Services& services, const Call& call);
// POST .../hooks/push: a redeploy when the body is signed (kSignatureHeader "sha256=<hex of
// HMAC-SHA256>") with the repository's own secret or with WEBHOOK_SECRET; 202 with the
// record; 401 when the signature is missing or wrong, 404 when neither key exists. 200
// "ignored: repository is stopped" (or "deleted") and 200 "duplicate delivery" (a delivery
// id, the first of kDeliveryHeaders present, seen for the repository within a day) change
// nothing.
[[nodiscard]] Reply pushHook(const Services& services, const Call& call);
// GET .../hooks: the push webhook's path and the repository's secret, made when first asked
// for; 200 {"url_path", "secret"}.
[[nodiscard]] Reply getHooks(const Services& services, const Call& call);
// POST .../hooks/rotate: a new secret replaces the repository's; 200 as getHooks.
[[nodiscard]] Reply rotateHookSecret(const Services& services, const Call& call);
// POST .../deployments/{number}/rollback: the next job applies that deployment's image,
// without clone or build; 202 with the record. 409 when that deployment did not succeed or
// ran no image of its own (only ":latest").
[[nodiscard]] Reply rollbackDeployment(const Services& services, const Call& call);

// Whether `signature` ("sha256=<64 hex digits>", any letter case) is the HMAC-SHA256 of
// `body` under `secret`. Compared in constant time.
[[nodiscard]] bool SignatureMatches(std::string_view secret, std::string_view body,
                                    std::string_view signature);

// Whether an image name carries a tag of its own (not ":latest"), so that it names one build.
[[nodiscard]] bool HasUniqueTag(std::string_view image);

}  // namespace korvane::api
