#include "internal/api/openapi.h"

#include <optional>

#include "embed/openapi.h"

namespace korvane::api {

std::string_view OpenAPIDocument() {
  // The build embeds exactly this one file, so it is always found.
  static const std::string_view document =
      embedded::openapi::Find("api/openapi.json").value_or(std::string_view{});
  return document;
}

Reply getOpenAPI(const Services&, const Call&) {
  Reply reply{.status = 200};
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = OpenAPIDocument();
  return reply;
}

}  // namespace korvane::api
