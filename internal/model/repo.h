#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/time.h"

namespace korvane::model {

// Status of a repository in the pipeline; stored and printed as opaque text.
using RepoStatus = std::string;
inline constexpr std::string_view kStatusNeedToDeploy = "need_to_deploy";
inline constexpr std::string_view kStatusDeploying = "deploying";
inline constexpr std::string_view kStatusDeployed = "deployed";
inline constexpr std::string_view kStatusErr = "err";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusRestarting = "restarting";
inline constexpr std::string_view kStatusDeleted = "deleted";

// Application kind. Only the exact texts "nodejs" and "python" are told apart; every other
// text, the empty one included, is the generic kind.
using RepoType = std::string;
inline constexpr std::string_view kTypeNodeJS = "nodejs";
inline constexpr std::string_view kTypePython = "python";

// One registered repository: one row of the table repos. A plain value; every reader owns
// its copy.
struct Repo {
  std::int64_t id = 0;
  std::string repo_url{};  // as registered, a password included; shown only through RedactedURL
  RepoStatus status{};
  std::string user_id{};
  RepoType type{};
  std::optional<std::string> image_tag{};  // absent until an image was pushed
  std::optional<std::string> last_error{};
  Time created_at{};
  Time updated_at{};

  friend bool operator==(const Repo&, const Repo&) = default;
};

// Appends the record's JSON form: compact, the nine keys in field order, null for absent
// optional texts, times in RFC 3339 in their own offset; a password in the URL shown as "***"
// (RedactedURL).
void AppendJSON(std::string& out, const Repo& repo);
[[nodiscard]] std::string ToJSON(const Repo& repo);
// A list of records as a JSON array; an empty list is written as null.
[[nodiscard]] std::string ToJSON(const std::vector<Repo>& repos);

// A NUL byte in the URL, user ID or kind would be cut off where the text becomes a command's
// argument (the clone URL, the image name made from it), so such a record is never deployed:
// the reason, e.g. "repo_url must not contain a NUL byte", or nothing when there is none.
[[nodiscard]] std::optional<std::string> NulFieldError(const Repo& repo);

// The repository URL with one trailing ".git" removed, after its last "/"; case kept. A
// password in the URL is "***" here as everywhere (RedactedURL).
[[nodiscard]] std::string LastURLPiece(std::string_view repo_url);

}  // namespace korvane::model
