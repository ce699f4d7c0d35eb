#pragma once

#include <string>
#include <string_view>

namespace korvane::base {

// The shortest path naming the same entry as `path` by lexical rules alone (the disk is never
// consulted): repeated slashes become one, "." elements go, a ".." removes the element before
// it, a ".." at the start of a rooted path goes, and a trailing slash goes. "" and what
// cleans to nothing give ".". Leading ".." elements of a relative path stay.
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace korvane::base
