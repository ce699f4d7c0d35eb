#pragma once

// A preview environment's row: a running copy of another ref of a repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::db {

// What the cluster was last brought to for a preview (as for records, see records.h).
inline constexpr std::string_view kPreviewAppliedRunning = "running";
inline constexpr std::string_view kPreviewAppliedScaledToZero = "scaled_to_zero";
inline constexpr std::string_view kPreviewAppliedDeleted = "deleted";

struct Preview {
  std::int64_t id = 0;
  std::int64_t repo_id = 0;  // the repository it is a preview of
  std::string name{};        // a DNS label of at most 20 characters
  std::string ref{};         // what it deploys: a branch, a tag, refs/pull/<n>/head, a commit
  std::optional<std::string> commit{};  // the commit last deployed (full hash)
  std::string status{};                 // as for records
  std::optional<std::string> image_tag{};
  std::optional<std::string> last_error{};
  std::optional<std::string> applied{};  // kPreviewApplied*; empty: nothing applied yet
  bool requested = false;                // a redeploy came while its job ran
  std::optional<std::string> note{};     // why it was torn down, when not by a client
  std::string created_at{};              // stored time form
  std::string updated_at{};              // stored time form
  std::int64_t touched_at = 0;           // Unix seconds: last deployment, hook event or API change
  std::optional<std::string> claimed_by{};
  std::int64_t lease_until = 0;  // Unix milliseconds

  // The key its deployments, job lines and events go under: never a repository's id.
  [[nodiscard]] std::int64_t Key() const { return -id; }
  // Torn down and gone from the cluster: its name may be taken again.
  [[nodiscard]] bool Gone() const {
    return status == "deleted" && applied && *applied == kPreviewAppliedDeleted;
  }
};

// Whether `key` (a job's or an event's repository id) names a preview rather than a record.
[[nodiscard]] inline bool IsPreviewKey(std::int64_t key) { return key < 0; }
// The preview row id of a key.
[[nodiscard]] inline std::int64_t PreviewIdOfKey(std::int64_t key) { return -key; }

}  // namespace korvane::db
