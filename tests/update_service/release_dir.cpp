/*
 * Maps decoded request paths onto the two kinds of file a release directory holds, and reads them.
 * split_path rejects any path with an empty, ".", ".." or NUL- or backslash-bearing segment.
 * resolve_release_path then accepts the manifest tail after any prefix, or exactly
 * "/packages/<name>". read_release_file opens the result under the root without following a final
 * symbolic link, and replace_all puts the base URL into the manifest text.
 */
#include "tests/update_service/release_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "support/os/file_io.hpp"

namespace tests::update_service {
namespace {

bool safe_segment(std::string_view segment) {
  // The explicit length 2 makes the NUL part of the searched set; a plain literal would end at it.
  return !segment.empty() && segment != "." && segment != ".." &&
         segment.find_first_of(std::string_view("\0\\", 2)) == std::string_view::npos;
}

std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> segments;
  // Position 1 skips the leading "/"; the empty segment left by "//" or a trailing "/" fails
  // safe_segment, so "/packages/" maps to nothing.
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    // When end is npos, end - start is still huge, so substr takes the rest of the path as the
    // last segment.
    std::string_view segment = path.substr(start, end - start);
    if (!safe_segment(segment)) return std::nullopt;
    segments.push_back(segment);
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

}  // namespace

std::optional<ReleaseEntry> resolve_release_path(std::string_view decoded_path) {
  auto segments = split_path(decoded_path);
  if (!segments) return std::nullopt;
  static constexpr std::array<std::string_view, 4> kManifestTail = {"distributions", "app",
                                                                    "manifests", "latest"};
  // Only the last four segments are compared, so "/base/dir/distributions/app/manifests/latest"
  // resolves as the bare path does.
  if (segments->size() >= kManifestTail.size() &&
      std::equal(kManifestTail.begin(), kManifestTail.end(),
                 segments->end() - kManifestTail.size())) {
    return ReleaseEntry{"manifest.json", "application/json", true};
  }
  // Exactly two segments, so nothing nested deeper under "packages" resolves.
  if (segments->size() == 2 && (*segments)[0] == "packages") {
    return ReleaseEntry{std::filesystem::path("packages") / (*segments)[1],
                        "application/octet-stream", false};
  }
  return std::nullopt;
}

std::optional<std::string> read_release_file(const std::filesystem::path& root,
                                             const std::filesystem::path& relative) {
  auto fd = support::os::open_at(AT_FDCWD, (root / relative).c_str(), O_RDONLY | O_NOFOLLOW);
  struct stat info {};
  // O_NOFOLLOW refuses only a final symbolic link; the S_ISREG check then turns away directories
  // and other files that are not regular.
  if (!fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  // The size from fstat only reserves space; it does not limit how much is read.
  content.reserve(static_cast<std::size_t>(info.st_size));
  if (!support::os::read_up_to(fd->get(), content, std::string::npos, 65536)) return std::nullopt;
  return content;
}

std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(placeholder, start)) != std::string_view::npos;
       start = at + placeholder.size()) {
    out.append(text.substr(start, at - start));
    out.append(replacement);
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace tests::update_service
