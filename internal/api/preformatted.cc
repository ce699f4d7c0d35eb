#include "internal/api/preformatted.h"

#include "internal/api/router.h"

namespace korvane::api {

const std::string& busyReplyBytes() {
  static const std::string bytes = [] {
    Reply reply = PlainError("server busy", 503);
    reply.close = true;
    std::string out;
    AppendReply(out, reply, 11, false, false);
    return out;
  }();
  return bytes;
}

}  // namespace korvane::api
