#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/api/router.h"
#include "internal/api/services.h"
#include "internal/model/error.h"

namespace korvane::api {

// The body of POST /api/repos.
struct CreateRepoRequest {
  std::string repo_url{};
  std::string user_id{};
  std::string type{};
};

// Deepest nesting of arrays and objects accepted in a creation body. The JSON parser
// recurses once per level, so it must run on a thread with a large stack (BlockingPool).
inline constexpr std::size_t kMaxJSONDepth = 10'001;

// Decodes the first JSON value of `body`; what follows it is not examined. The value must be
// an object (or null: all fields empty). Keys match exactly or without regard to letter
// case, the last matching key wins, other keys are ignored; a matched key must hold a string
// (null leaves the field alone). Invalid UTF-8 and lone surrogate escapes become U+FFFD.
// Error: the parser's message.
[[nodiscard]] model::Result<CreateRepoRequest> decodeCreateRepoRequest(std::string_view body);

// The repository endpoints (rows of Endpoints()). Each does blocking store I/O: run it off
// the I/O threads. Thread-safe.
[[nodiscard]] Reply getRepos(const Services& services, const Call& call);    // uses query
[[nodiscard]] Reply createRepo(const Services& services, const Call& call);  // uses body
[[nodiscard]] Reply getRepo(const Services& services, const Call& call);     // uses id
// The JSON reply of one record: the same bytes as JSONReply(model::ToJSON(repo), status), the
// record written straight into the body.
[[nodiscard]] Reply RecordReply(const model::Repo& repo, unsigned status = 200);
[[nodiscard]] Reply deleteRepo(const Services& services, const Call& call);   // uses id
[[nodiscard]] Reply stopRepo(const Services& services, const Call& call);     // uses id
[[nodiscard]] Reply restartRepo(const Services& services, const Call& call);  // uses id

// The first value of the query parameter `key` in `raw_query` ('+' is a blank, %XX
// escapes decoded; pairs that do not decode are skipped), or empty text.
[[nodiscard]] std::string queryValue(std::string_view raw_query, std::string_view key);

}  // namespace korvane::api
