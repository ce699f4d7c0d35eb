#pragma once

// Replies the server sends often enough to format once; used only inside this folder.

#include <string>

namespace korvane::api {

// The bytes of 503 "server busy" with "Connection: close", the answer to a connection
// beyond the cap. Formatted on first use; thread-safe.
[[nodiscard]] const std::string& busyReplyBytes();

}  // namespace korvane::api
