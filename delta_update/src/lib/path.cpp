/*
 * Splits '/'-separated paths into views of their components without copying any text. path_parts
 * keeps only the components that name something. path_components adds back a leading "/" or "." as
 * a first component of its own, and same_path compares two such lists. path_after_first_component
 * trims rather than splits, so the inner part of its result keeps its original spelling.
 */
#include "delta_update/src/lib/path.hpp"

#include <algorithm>

namespace delta_update {

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The <= lets the piece after the last slash be visited. For "a/b": pos 0 gives "a", pos 2 gives
  // "b" through the size clamp, and pos 4 stops the loop. For "a/" the last piece is empty and is
  // dropped.
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  // Only the first component stands for itself when it is "/" or ".".
  if (path.starts_with('/') || path == "." || path.starts_with("./")) {
    // This one-character prefix is "/" or ".". path_parts drops the ".", so "./a" gives {".", "a"}
    // without repeating it.
    out.push_back(path.substr(0, 1));
  }
  const auto parts = path_parts(path);
  out.insert(out.end(), parts.begin(), parts.end());
  return out;
}

namespace {

bool skipped(std::string_view part) { return part.empty() || part == "."; }

}  // namespace

std::string_view path_after_first_component(std::string_view path) {
  const std::size_t first_end = path.find('/');
  // Without a slash the path is a single component, and nothing follows it.
  if (first_end == std::string_view::npos) return {};
  std::string_view rest = path.substr(first_end + 1);
  // This loop drops empty and "." components from the front, and the next loop drops them from the
  // back. For "x//." the rest "/." loses "" and then ".", leaving an empty result.
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if (!skipped(rest.substr(0, slash))) break;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    if (!skipped(rest.substr(start))) break;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
  }
  return rest;
}

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

}  // namespace delta_update
