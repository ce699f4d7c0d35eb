#include "internal/api/preformatted.h"

#include "internal/api/health.h"
#include "internal/api/router.h"

namespace korvane::api {
namespace {

struct HealthReplies {
  HealthReplies() {
    const Reply reply = handleHealth();
    AppendReply(get, reply, 11, true, false);
    AppendReply(head, reply, 11, true, true);
  }
  std::string get;
  std::string head;
};

}  // namespace

const std::string& healthReplyBytes(bool head) {
  static const HealthReplies replies;
  return head ? replies.head : replies.get;
}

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
