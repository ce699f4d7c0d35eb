#pragma once

// Preview environments (CLUSTER_LIFECYCLE=on): running copies of another ref of a
// repository, kept to the repository's tenant rules. Without the setting every route answers
// as an unknown action does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/api/router.h"
#include "internal/db/preview.h"
#include "internal/model/error.h"

namespace korvane::api {

// A preview was created, asked to deploy again or to be torn down: {"preview": its name,
// "status"}, under the preview's key, on /api/events and the preview's log stream only.
inline constexpr std::string_view kPreviewUpdated = "preview_updated";

// POST /api/repos/{id}/previews {"name", "ref"}: 202 with the new preview ("need_to_deploy");
// 400 for a name or ref refused, 409 "preview name is taken", "preview limit reached" or
// "repository is deleted", 429 past QUEUE_LIMIT.
[[nodiscard]] Reply createPreview(const Services& services, const Call& call);
// GET /api/repos/{id}/previews: the repository's previews (torn down ones left out), by name.
[[nodiscard]] Reply listPreviews(const Services& services, const Call& call);
// GET /api/repos/{id}/previews/{name}: 404 "preview not found" when none.
[[nodiscard]] Reply getPreview(const Services& services, const Call& call);
// DELETE /api/repos/{id}/previews/{name}: 202 with the preview, "deleted"; its objects and
// clone are removed by a job.
[[nodiscard]] Reply deletePreview(const Services& services, const Call& call);
// POST /api/repos/{id}/previews/{name}/redeploy: 202, the ref's newest commit deployed next
// (one more job after the running one).
[[nodiscard]] Reply redeployPreview(const Services& services, const Call& call);
// GET /api/repos/{id}/previews/{name}/deployments: the preview's history, as a repository's.
[[nodiscard]] Reply listPreviewDeployments(const Services& services, const Call& call);
// GET /api/repos/{id}/previews/{name}/deployments/{number}/log (or latest).
[[nodiscard]] Reply getPreviewDeploymentLog(const Services& services, const Call& call);
// POST /api/repos/{id}/hooks/push with an event header other than "push" (previews_hooks.cc):
// "pull_request" creates, updates or tears down the preview "pr-<number>", "ping" answers 200,
// any other 200 "ignored: <event>"; a push, or a delivery without the header, is pushHook's.
[[nodiscard]] Reply repoHook(const Services& services, const Call& call);

// The preview's JSON form: {"name", "ref", "commit", "status", "image_tag", "last_error",
// "url", "created_at", "updated_at", "expires_at"}, times in RFC 3339.
void AppendPreviewJSON(std::string& out, const Services& services, const db::Preview& preview);

// With QUEUE_LIMIT: the 429 "queue is full" when the jobs waiting or running, the previews'
// with them, fill the queue; nothing when there is room or no limit.
[[nodiscard]] std::optional<Reply> PreviewQueueFull(const Services& services);
// Creates the preview (see createPreview) and announces it: kConflict "preview limit reached"
// or "preview name is taken".
[[nodiscard]] model::Result<db::Preview> OpenPreview(const Services& services, std::int64_t repo_id,
                                                     std::string name, std::string ref);

// The preview's key as a stream's repository id: the preview the log stream of
// /api/repos/{id}/previews/{name} follows, or the reply that says why there is none.
[[nodiscard]] std::optional<Reply> PreviewStreamKey(const Services& services, const Call& call,
                                                    std::int64_t& key);

}  // namespace korvane::api
