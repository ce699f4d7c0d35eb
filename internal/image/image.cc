/*
 * Prepares and publishes the container image of a repository. A Dockerfile template is chosen by
 * repository kind and put in place through a temporary file and a rename; the image name comes
 * from the last URL piece and the ID. The docker commands share one helper that hands on the stop
 * token, sink and limit and wraps a failure. BuildAndPushImage runs them in order and stops at the
 * first error; it writes no Dockerfile itself, so the work directory must hold one beforehand.
 */
#include "internal/image/image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/base/errno_text.h"
#include "internal/base/path.h"
#include "internal/executor/exec.h"
#include "internal/names/names.h"

namespace korvane::image {
namespace {

// The second stage copies only /app/build out of the stage named build, so the sources stay out of
// the final image; the project's build script must write there.
constexpr std::string_view kNodeJSTemplate =
    "FROM node:18-alpine as build\n"
    "\n"
    "WORKDIR /app\n"
    "\n"
    "COPY package*.json ./\n"
    "RUN npm ci\n"
    "\n"
    "COPY . .\n"
    "RUN npm run build\n"
    "\n"
    "FROM nginx:alpine\n"
    "\n"
    "COPY --from=build /app/build /usr/share/nginx/html\n"
    "\n"
    "EXPOSE 80\n"
    "\n"
    "CMD [\"nginx\", \"-g\", \"daemon off;\"]";

// requirements.txt goes in before the sources, so docker can reuse the cached pip layer while that
// file is unchanged. The container needs an app.py at the repository root.
constexpr std::string_view kPythonTemplate =
    "FROM python:3.11-slim\n"
    "\n"
    "WORKDIR /app\n"
    "\n"
    "COPY requirements.txt .\n"
    "RUN pip install --no-cache-dir -r requirements.txt\n"
    "\n"
    "COPY . .\n"
    "\n"
    "EXPOSE 8000\n"
    "\n"
    "CMD [\"python\", \"app.py\"]";

constexpr std::string_view kGenericTemplate =
    "FROM alpine:latest\n"
    "\n"
    "WORKDIR /app\n"
    "\n"
    "COPY . .\n"
    "\n"
    "CMD [\"./app\"]";

model::Error fileError(std::string_view op, const std::string& path, int errnum) {
  return model::Error{fmt::format("{} {}: {}", op, path, base::ErrnoText(errnum))};
}

// Creates a new, unused file next to `path`, never through a symbolic link.
int createTemp(const std::string& path, std::string& temp) {
  // Shared by the threads of this process, while the PID in the name tells processes apart; a
  // leftover file of the same name is met by the retry.
  static std::atomic<unsigned> counter = 0;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "/w/Dockerfile" the first try of PID 42 is "/w/.Dockerfile.tmp-42-0". Staying in the
    // target's directory keeps the later rename within one file system.
    temp = fmt::format("{}/.{}.tmp-{}-{}", dir, base, ::getpid(), counter++);
    // O_EXCL fails with EEXIST on an existing entry, a link included, and only that error is worth
    // another number.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string_view GetDockerfileContent(const model::RepoType& repo_type) {
  if (repo_type == model::kTypeNodeJS) return kNodeJSTemplate;
  if (repo_type == model::kTypePython) return kPythonTemplate;
  return kGenericTemplate;
}

// The file is written under a fresh name in the same directory and renamed over `path`, so
// an existing entry (a file or a symbolic link) is replaced and a link is never followed.
// Failures of the final rename are reported as the open of `path`, which is what it stands
// for to the caller.
model::Status writeFile(const std::string& path, std::string_view content) {
  std::string temp;
  const int fd = createTemp(path, temp);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  // errnum is taken by value before unlink runs, so the cleanup can't change the reported error.
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(temp.c_str());
    return std::unexpected(fileError(op, path, errnum));
  };
  // write may take only part of the text, so the loop drops what was taken and goes on with the
  // rest.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno.
      const int saved = errno;
      ::close(fd);
      return fail("write", saved);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing can still report a failed write, so it comes before the rename: on an error the old
  // entry at `path` is untouched.
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("open", errno);
  return {};
}

model::Status CreateDockerfile(const std::string& work_dir, const model::RepoType& repo_type) {
  return writeFile(base::CleanPath(work_dir + "/Dockerfile"), GetDockerfileContent(repo_type));
}

std::string generateImageName(const model::Repo& repo, std::string_view prefix) {
  const std::string piece = model::LastURLPiece(repo.repo_url);
  std::string component = fmt::format("{}-{}", piece, repo.id);
  // docker refuses the whole name otherwise; a name it takes stays as it always was.
  if (!names::IsImageComponent(component)) {
    // Only the piece is mapped; the ID stays, so it still tells apart repositories whose pieces
    // map to the same text.
    component = fmt::format("{}-{}", names::SafePiece(piece), repo.id);
  }
  return fmt::format("{}/{}:latest", prefix, component);
}

namespace {

// One docker command within `limit`; its failure wrapped in `context`.
model::Status docker(std::stop_token stop, events::Subscription& sink, std::int64_t repo_id,
                     std::vector<std::string> args, std::chrono::seconds limit,
                     std::string_view context) {
  auto ran = executor::RunCmdLimited(stop, sink, repo_id, "docker", std::move(args), limit);
  if (!ran) return std::unexpected(model::Error::Wrap(context, ran.error().error));
  return {};
}

}  // namespace

model::Status Build(std::stop_token stop, events::Subscription& sink, std::int64_t repo_id,
                    const std::string& name, const std::string& work_dir,
                    std::chrono::seconds limit) {
  return docker(stop, sink, repo_id, {"build", "-t", name, work_dir}, limit, "docker build failed");
}

model::Status Push(std::stop_token stop, events::Subscription& sink, std::int64_t repo_id,
                   const std::string& name, std::chrono::seconds limit) {
  return docker(stop, sink, repo_id, {"push", name}, limit, "docker push failed");
}

model::Status Tag(std::stop_token stop, events::Subscription& sink, std::int64_t repo_id,
                  const std::string& name, const std::string& other, std::chrono::seconds limit) {
  return docker(stop, sink, repo_id, {"tag", name, other}, limit, "docker tag failed");
}

model::Result<std::string> BuildAndPushImage(std::stop_token stop, events::Subscription& sink,
                                             const model::Repo& repo, const std::string& work_dir,
                                             std::chrono::seconds build_limit,
                                             std::chrono::seconds push_limit,
                                             std::string_view prefix, std::string_view unique_tag) {
  std::string image_name = generateImageName(repo, prefix);
  if (model::Status s = Build(stop, sink, repo.id, image_name, work_dir, build_limit); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (model::Status s = Push(stop, sink, repo.id, image_name, push_limit); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (unique_tag.empty()) return image_name;
  std::string unique = taggedImageName(image_name, unique_tag);
  // Tagging gets the push limit, and each command gets its limit afresh rather than a share of one
  // total.
  if (model::Status s = Tag(stop, sink, repo.id, image_name, unique, push_limit); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // A failure here leaves ":latest" already pushed.
  if (model::Status s = Push(stop, sink, repo.id, unique, push_limit); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return unique;
}

std::string taggedImageName(std::string_view latest_name, std::string_view tag) {
  constexpr std::string_view kLatest = ":latest";
  std::string_view base = latest_name;
  // "p/shop-7:latest" with tag "abc" gives "p/shop-7:abc"; a name without that ending just gets
  // the tag appended.
  if (base.ends_with(kLatest)) base.remove_suffix(kLatest.size());
  return fmt::format("{}:{}", base, tag);
}

}  // namespace korvane::image
