/*
 * Reads a repository's own Dockerfile and finds the port it exposes. ReadRepoDockerfile resolves
 * both the clone and the file to real paths before comparing them, so links are judged by where
 * they lead, and refuses what is missing, outside or not a regular file. ExposedPort works on text
 * alone: it joins the lines into instructions, then keeps state per build stage so that the last
 * stage decides.
 */
#include "internal/image/repo_dockerfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/base/path.h"

namespace korvane::image {
namespace {

constexpr std::string_view kNoDockerfile = "repository has no Dockerfile";
constexpr std::string_view kOutside = "repository Dockerfile points outside the clone";

bool inside(const std::string& path, const std::string& root) {
  // The added "/" keeps "/work2/x" from counting as inside "/work".
  return path == root || path.starts_with(root + "/");
}

// The real path, or empty when some piece of it does not exist.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// For a link to nothing: where it would lead, lexically, from the clone's real path.
bool danglingLinkLeaves(const std::string& root, const std::string& link) {
  std::vector<char> target(PATH_MAX);
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0) return false;
  const std::string to(target.data(), static_cast<std::size_t>(n));
  // The link lies directly in the clone, so a relative target starts there: "../../etc/passwd"
  // from "/a/b" becomes "/etc/passwd", which is outside.
  const std::string lexical = base::CleanPath(to.starts_with("/") ? to : root + "/" + to);
  return !inside(lexical, root);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The instructions of a Dockerfile: continuation lines joined, comment lines dropped.
std::vector<std::string> instructions(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    // Blank and comment lines are skipped without ending an instruction, so one between continued
    // lines leaves `current` as it is.
    if (start == std::string::npos) continue;
    if (line[start] == '#') continue;
    const std::size_t end = line.find_last_not_of(" \t");
    if (line[end] == '\\') {
      current += line.substr(start, end - start) + " ";
      continue;
    }
    current += line.substr(start, end - start + 1);
    out.push_back(std::move(current));
    // A moved-from string has no specified content, so it is emptied before the next instruction.
    current.clear();
  }
  // A text that ends in a continuation still yields its last instruction.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// "80", "80/tcp": the port; anything else: none.
int portOf(std::string_view word) {
  const std::size_t slash = word.find('/');
  if (slash != std::string_view::npos) {
    if (lower(word.substr(slash + 1)) != "tcp") return 0;
    word = word.substr(0, slash);
  }
  // Five digits at most keep the sum below 100000, far from overflowing an int.
  if (word.empty() || word.size() > 5) return 0;
  int port = 0;
  for (char ch : word) {
    if (ch < '0' || ch > '9') return 0;
    port = port * 10 + (ch - '0');
  }
  return port >= 1 && port <= 65535 ? port : 0;
}

}  // namespace

model::Result<std::string> ReadRepoDockerfile(const std::string& work_dir) {
  const std::string root = realPath(work_dir);
  const std::string path = base::CleanPath(work_dir + "/Dockerfile");
  struct stat st {};
  // lstat looks at the link itself, so a link to nothing gets past this test and is sorted out
  // below.
  if (root.empty() || ::lstat(path.c_str(), &st) != 0) {
    return model::Fail(model::ErrorKind::kInvalidInput, std::string(kNoDockerfile));
  }
  const std::string resolved = realPath(path);
  if (resolved.empty()) {
    const bool leaves = S_ISLNK(st.st_mode) && danglingLinkLeaves(root, path);
    return model::Fail(model::ErrorKind::kInvalidInput,
                       std::string(leaves ? kOutside : kNoDockerfile));
  }
  if (!inside(resolved, root)) {
    return model::Fail(model::ErrorKind::kInvalidInput, std::string(kOutside));
  }
  // The resolved path is examined now, so `st` describes the target, and a directory is refused
  // before reading.
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return model::Fail(model::ErrorKind::kInvalidInput, std::string(kNoDockerfile));
  }
  std::ifstream in(resolved, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return model::Fail(model::ErrorKind::kInvalidInput, std::string(kNoDockerfile));
  return text.str();
}

int ExposedPort(std::string_view dockerfile) {
  int port = 0;
  bool exposed = false;  // the current stage's first EXPOSE was seen
  for (const std::string& instruction : instructions(dockerfile)) {
    const std::size_t blank = instruction.find_first_of(" \t");
    const std::string keyword = lower(instruction.substr(0, blank));
    // A new stage forgets the port of the one before, so only what follows the last FROM counts.
    if (keyword == "from") {
      port = 0;
      exposed = false;
    } else if (keyword == "expose" && !exposed && blank != std::string::npos) {
      // Set before the port is parsed: after "EXPOSE 53/udp" a later "EXPOSE 80" is ignored and
      // the default is returned.
      exposed = true;
      std::istringstream words(instruction.substr(blank));
      std::string first;
      words >> first;
      port = portOf(first);
    }
  }
  return port > 0 ? port : kDefaultExposedPort;
}

}  // namespace korvane::image
