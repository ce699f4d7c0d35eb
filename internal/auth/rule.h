#pragma once

// What the access check knows of one row of the endpoint table: the row states who may call
// it, and the check reads nothing else of it.

#include <string_view>

namespace korvane::auth {

// Who may call a row.
enum class Guard {
  kOpen,      // anyone, whatever tokens are configured
  kOpenPath,  // anyone, and so is every answer the router gives on the row's path or, for a
              // "{file}" pattern, under it (a method not served, a redirect): static files
  kRead,      // a read token or better
  kAdmin,     // the admin token: rows that change something or show a secret
};

// The method of a rule that matches every method.
inline constexpr std::string_view kAnyMethod = "*";

struct Rule {
  std::string_view method{};  // as routed; kAnyMethod: every method
  std::string_view pattern{};
  Guard guard = Guard::kAdmin;
  // The row keeps to the records of the user a token is bound to, so such a token may call it
  // (within what its guard allows a read or admin token).
  bool tenant_scoped = false;
  // An event stream: an EventSource cannot set header fields, so the token may come as the
  // "access_token" query parameter.
  bool stream = false;
};

}  // namespace korvane::auth
