#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tests::update_service {

struct ReleaseEntry {
  // Relative to the release directory.
  std::filesystem::path file{};
  std::string_view content_type{};
  // The manifest gets "{base}" replaced by the service's base URL.
  bool substitute_base = false;
};

// Maps a decoded request path to a file of the release directory. Paths with
// empty, "." or ".." segments, NUL or backslash never map to anything.
std::optional<ReleaseEntry> resolve_release_path(std::string_view decoded_path);

// The whole file, when it is a regular file reached without a final symbolic link.
std::optional<std::string> read_release_file(const std::filesystem::path& root,
                                             const std::filesystem::path& relative);

// Every occurrence of `placeholder` replaced.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view replacement);

}  // namespace tests::update_service
