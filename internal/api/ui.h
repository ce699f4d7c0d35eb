#pragma once

#include <cstddef>
#include <string_view>

#include "internal/api/endpoint.h"
#include "internal/api/router.h"

namespace korvane::api {

// The dashboard's files (web/, compiled into the binary), served under "/ui/".

// GET and HEAD /ui: 301 to "/ui/", the query kept.
[[nodiscard]] Reply redirectUI(const Services& services, const Call& call);
// GET and HEAD /ui/ and /ui/{file}: the embedded file (index.html for "/ui/") with its
// Content-Type, a strong ETag of its bytes, "Cache-Control: no-cache", the page's
// Content-Security-Policy and "X-Content-Type-Options: nosniff"; 304 when If-None-Match
// names its ETag; 404 "404 page not found" for a file that is not embedded. Runs inline.
[[nodiscard]] Reply getUI(const Services& services, const Call& call);

// The Content-Type for a file name, by its extension.
[[nodiscard]] std::string_view ContentTypeFor(std::string_view name);
// The bytes of every embedded dashboard file together.
[[nodiscard]] std::size_t UIAssetsSize();

}  // namespace korvane::api
