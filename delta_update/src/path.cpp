/*
 * Splits '/' separated paths into components and compares paths by those components, so spellings
 * that differ only in doubled slashes, trailing slashes or inner "." parts count as the same path.
 */
#include "delta_update/src/path.hpp"

#include <algorithm>

namespace delta_update {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  // The returned views point into the caller's text, so the vector must not outlive it.
  if (path.starts_with('/')) out.push_back(path.substr(0, 1));
  std::size_t pos = 0;
  // The loop also runs when pos equals size, so a last part with no trailing slash is taken: "a/b"
  // ends with slash 3, part "b" and pos 4.
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    if (part == "." && !out.empty()) continue;
    out.push_back(part);
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

}  // namespace delta_update
