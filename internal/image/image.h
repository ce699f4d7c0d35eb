#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/config/settings.h"
#include "internal/events/bus.h"
#include "internal/model/error.h"
#include "internal/model/repo.h"

// The image of a repository: its Dockerfile, its name, and building and pushing it.
namespace korvane::image {

// Writes the Dockerfile for `repo_type` into `work_dir` (mode 0644), replacing any entry of
// that name without following a symbolic link. The file error unwrapped.
[[nodiscard]] model::Status CreateDockerfile(const std::string& work_dir,
                                             const model::RepoType& repo_type);
// The template text for a kind: "nodejs", "python", or the generic one.
[[nodiscard]] std::string_view GetDockerfileContent(const model::RepoType& repo_type);
[[nodiscard]] model::Status writeFile(const std::string& path, std::string_view content);
// The registry and namespace in front of every image name unless IMAGE_PREFIX says otherwise.
inline constexpr std::string_view kDefaultImagePrefix = config::kDefaultImagePrefix;
// "<prefix>/<last URL piece>-<id>:latest". When "<piece>-<id>" is not a valid image path
// component (upper-case letters, other characters, an empty piece), the piece is replaced by
// names::SafePiece of it: "Pre" gives "pre-7", "-dash" "dash-7", the empty piece "app-7".
[[nodiscard]] std::string generateImageName(const model::Repo& repo,
                                            std::string_view prefix = kDefaultImagePrefix);
// docker build -t NAME DIR, then docker push NAME (NAME from generateImageName with `prefix`),
// through RunCmd, each within its time limit (zero: none). Errors: "docker build failed: <cause>",
// "docker push failed: <cause>"; the cause of a command that ran out of time is "timed out after
// <N>s". Returns NAME.
// With a `unique_tag`, the image is then also tagged and pushed under it (docker tag NAME
// UNIQUE, docker push UNIQUE, UNIQUE being NAME with ":<unique_tag>" for ":latest"), and
// UNIQUE is returned; errors "docker tag failed: <cause>", "docker push failed: <cause>".
[[nodiscard]] model::Result<std::string> BuildAndPushImage(
    std::stop_token stop, events::Subscription& sink, const model::Repo& repo,
    const std::string& work_dir, std::chrono::seconds build_limit = {},
    std::chrono::seconds push_limit = {}, std::string_view prefix = kDefaultImagePrefix,
    std::string_view unique_tag = {});

// The commands of BuildAndPushImage one at a time, each within `limit` (zero: none), its lines
// going to `sink`: docker build -t NAME DIR ("docker build failed: <cause>"), docker push NAME
// ("docker push failed: <cause>"), docker tag NAME OTHER ("docker tag failed: <cause>").
[[nodiscard]] model::Status Build(std::stop_token stop, events::Subscription& sink,
                                  std::int64_t repo_id, const std::string& name,
                                  const std::string& work_dir, std::chrono::seconds limit = {});
[[nodiscard]] model::Status Push(std::stop_token stop, events::Subscription& sink,
                                 std::int64_t repo_id, const std::string& name,
                                 std::chrono::seconds limit = {});
[[nodiscard]] model::Status Tag(std::stop_token stop, events::Subscription& sink,
                                std::int64_t repo_id, const std::string& name,
                                const std::string& other, std::chrono::seconds limit = {});

// NAME with its ":latest" replaced by ":<tag>".
[[nodiscard]] std::string taggedImageName(std::string_view latest_name, std::string_view tag);

}  // namespace korvane::image
