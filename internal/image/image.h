#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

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
// "korvane/<last URL piece>-<id>:latest".
[[nodiscard]] std::string generateImageName(const model::Repo& repo);
// docker build -t NAME DIR, then docker push NAME, through RunCmd, each within its time
// limit (zero: none). Errors: "docker build failed: <cause>", "docker push failed: <cause>";
// the cause of a command that ran out of time is "timed out after <N>s".
[[nodiscard]] model::Result<std::string> BuildAndPushImage(std::stop_token stop,
                                                           events::Subscription& sink,
                                                           const model::Repo& repo,
                                                           const std::string& work_dir,
                                                           std::chrono::seconds build_limit = {},
                                                           std::chrono::seconds push_limit = {});

}  // namespace korvane::image
