#pragma once

#include <string>
#include <string_view>

#include "internal/model/error.h"

// A repository's own Dockerfile (REPO_DOCKERFILE=on, kind "dockerfile"): the check that it is
// there and inside the clone, and the port its image listens on.
namespace korvane::image {

// The kind built with the repository's own Dockerfile when REPO_DOCKERFILE is on.
inline constexpr std::string_view kTypeDockerfile = "dockerfile";
// The port of an image whose Dockerfile exposes none that can be read.
inline constexpr int kDefaultExposedPort = 8080;

// The text of <work_dir>/Dockerfile. Fails with "repository has no Dockerfile" when there is
// no such file (a directory or a link to nothing counts as none), and with "repository
// Dockerfile points outside the clone" for a symbolic link (on the way or at the end) that
// leaves `work_dir`. Kind kInvalidInput: the repository, not the service, is at fault.
[[nodiscard]] model::Result<std::string> ReadRepoDockerfile(const std::string& work_dir);

// The first port of the first EXPOSE of the last stage (after the last FROM), as
// `docker build` reads the instructions: case-insensitive, "\" continuing a line, "#" lines
// skipped. kDefaultExposedPort when that port is a variable ("$PORT"), a range ("8000-8010"),
// "/udp", out of 1-65535, or when the stage exposes nothing.
[[nodiscard]] int ExposedPort(std::string_view dockerfile);

}  // namespace korvane::image
