#include "internal/api/ui.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "embed/web.h"

namespace korvane::api {
namespace {

// Scripts, styles, images and requests from the page's own origin only: no inline code, no
// other site, no framing by another site.
constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";

// A strong validator of a file's bytes: 64-bit FNV-1a over them, with their length. It only
// has to change when the bytes change between builds.
std::string etagOf(std::string_view data) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : data) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return fmt::format("\"{:016x}-{:x}\"", hash, data.size());
}

struct Asset {
  std::string_view path;
  std::string_view data;
  std::string etag;
};

// Every embedded file with its ETag, computed once.
const std::vector<Asset>& assets() {
  static const std::vector<Asset> table = [] {
    std::vector<Asset> out;
    for (const std::string_view path : embedded::web::Paths()) {
      const std::string_view data = embedded::web::Find(path).value_or(std::string_view{});
      out.push_back(Asset{.path = path, .data = data, .etag = etagOf(data)});
    }
    return out;
  }();
  return table;
}

// Whether an If-None-Match field (a comma list of entity tags, or "*") names `etag`. Weak
// tags compare by their opaque part, as the weak comparison of a conditional GET does.
bool matches(std::string_view field, std::string_view etag) {
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    std::string_view tag = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    if (name.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

std::size_t UIAssetsSize() {
  std::size_t total = 0;
  for (const Asset& a : assets()) total += a.data.size();
  return total;
}

Reply redirectUI(const Services&, const Call& call) {
  std::string location = "/ui/";
  if (!call.query.empty()) location.append("?").append(call.query);
  Reply reply{.status = 301};
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

Reply getUI(const Services&, const Call& call) {
  const std::string_view name = call.file.empty() ? std::string_view("index.html") : call.file;
  const Asset* found = nullptr;
  for (const Asset& a : assets()) {
    if (a.path == name) found = &a;
  }
  if (found == nullptr) return PlainError("404 page not found", 404);
  const std::string_view if_none_match = call.Header("If-None-Match").value_or("");
  const bool fresh = !if_none_match.empty() && matches(if_none_match, found->etag);
  Reply reply{.status = fresh ? 304u : 200u};
  if (!fresh) reply.headers.emplace_back("Content-Type", std::string(ContentTypeFor(name)));
  reply.headers.emplace_back("ETag", found->etag);
  reply.headers.emplace_back("Cache-Control", "no-cache");
  reply.headers.emplace_back("Content-Security-Policy", std::string(kPolicy));
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (!fresh) reply.body = found->data;
  return reply;
}

}  // namespace korvane::api
