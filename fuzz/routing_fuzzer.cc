// Routes "<method> <target>" (a space: HTTP/1.1) or "<method>\0<target>" (HTTP/1.0) and
// checks what every reply must satisfy.
#include <boost/url/pct_string_view.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/router.h"

namespace {

using korvane::api::Route;

[[noreturn]] void fail(const char* what, std::string_view method, std::string_view target) {
  std::fprintf(stderr, "routing invariant broken: %s\nmethod=[%.*s]\ntarget=[%.*s]\n", what,
               static_cast<int>(method.size()), method.data(), static_cast<int>(target.size()),
               target.data());
  std::abort();
}

void checkRedirect(const Route& route, std::string_view method, std::string_view target) {
  const std::string* location = route.reply.Header("Location");
  if (location == nullptr) fail("301 without Location", method, target);
  const std::size_t q = location->find('?');
  const std::string_view escaped = std::string_view(*location).substr(0, q);
  auto pct = boost::urls::make_pct_string_view(escaped);
  if (!pct) fail("Location path is not validly escaped", method, target);
  std::string path;
  pct->decode({}, boost::urls::string_token::assign_to(path));
  if (korvane::api::cleanPath(path) != path)
    fail("Location does not clean to itself", method, target);
  // Following the redirect must not redirect again.
  const Route again = korvane::api::RouteRequest(method, *location, 11);
  if (again.endpoint == nullptr && again.reply.status == 301) {
    fail("redirect loops", method, target);
  }
}

void checkReply(const Route& route, std::string_view method, std::string_view target) {
  const auto& reply = route.reply;
  if (route.endpoint != nullptr) {
    const std::string_view want = route.endpoint->method;
    // A GET row that answers HEAD too (Endpoint::head) may take a HEAD request.
    const bool head_of_get = method == "HEAD" && want == "GET" && route.endpoint->head &&
                             route.endpoint->pool != korvane::api::Pool::kStream;
    if (want != korvane::api::kAnyMethod && method != want && !head_of_get)
      fail("handler reached with a wrong method", method, target);
    if (reply.status != 200 || !reply.body.empty())
      fail("dispatch carries a reply", method, target);
    return;
  }
  switch (reply.status) {
    case 200: {
      const bool options = method == "OPTIONS" && target == "*" && reply.body.empty();
      if (!options && reply.body != "{\"status\":\"ok\"}\n") fail("unexpected 200", method, target);
      return;
    }
    case 301:
      checkRedirect(route, method, target);
      return;
    case 400:
    case 404:
    case 405:
      break;
    default:
      fail("unexpected status", method, target);
  }
  if (target == "*") {
    if (!reply.body.empty()) fail("\"*\" answered with a body", method, target);
    return;
  }
  const std::string& body = reply.body;
  if (body.size() < 2 || body.back() != '\n' || body[body.size() - 2] == '\n') {
    fail("error body does not end with exactly one newline", method, target);
  }
  const std::string* nosniff = reply.Header("X-Content-Type-Options");
  if (nosniff == nullptr || *nosniff != "nosniff") fail("error without nosniff", method, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t sep = input.find_first_of(std::string_view(" \0", 2));
  std::string_view method = "GET";
  std::string_view target = input;
  unsigned version = 11;
  if (sep != std::string_view::npos) {
    method = input.substr(0, sep);
    target = input.substr(sep + 1);
    version = input[sep] == ' ' ? 11 : 10;
  }
  const Route route = korvane::api::RouteRequest(method, target, version);
  checkReply(route, method, target);

  const std::string cleaned = korvane::api::cleanPath(target);
  if (korvane::api::cleanPath(cleaned) != cleaned)
    fail("cleanPath is not idempotent", method, target);
  (void)korvane::api::extractRepoID(target);
  (void)korvane::api::extractAction(target);
  return 0;
}
