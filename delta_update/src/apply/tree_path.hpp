#pragma once

// Relative paths from a package (member paths, manifest keys, link names)
// and the directories they lead to inside a tree being built. Nothing here
// follows a symbolic link below the tree's root.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "delta_update/src/apply/fd_io.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace delta_update {

namespace invalid_format {
// A member path or manifest key that is absolute or has a ".." component.
inline constexpr std::string_view kPathEscapesTree =
    "unexpected file in archive: path escapes the tree";
// A hard-link member whose link name is not "files/" followed by a path
// inside the tree.
inline constexpr std::string_view kHardLinkOutsideTree =
    "unexpected file in archive: hard link target outside the tree";
}  // namespace invalid_format

// A destination inside the tree being built.
struct TreeTarget {
  std::filesystem::path root;        // absolute
  std::vector<std::string> parents;  // checked components below the root
  std::string name;                  // the last component; "." for the root itself
  std::filesystem::path path;        // absolute, as messages show it
};

// The components of a relative '/' separated path, empty and "." ones
// dropped; nullopt when the path is absolute or has a ".." component.
std::optional<std::vector<std::string>> tree_components(std::string_view path);

// The last component of a path, as a file name: none when the path is empty,
// the root, or ends in "." or ".." once empty and "." components are dropped.
std::optional<std::string_view> path_file_name(std::string_view path);

// Opens `root` (created with its missing ancestors when `create`), then each
// of `parents` below it with O_NOFOLLOW, creating missing ones with mode
// 0o777 when `create`. A component that is a symbolic link fails.
support::Result<UniqueFd, support::IoError> open_tree_dir(const std::filesystem::path& root,
                                                          std::span<const std::string> parents,
                                                          bool create);

// The root of a tree being built, kept open from one member to the next so
// that each new file costs one directory open at most. Bound to the last
// root path asked for.
class TreeRoot {
 public:
  // The open root at `root` (created with its missing ancestors when
  // `create` and missing); reopened when `root` differs from the last one.
  support::Result<int, support::IoError> open(const std::filesystem::path& root, bool create);

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// A directory of a tree being built: one of its own, or the root, borrowed.
class TreeDir {
 public:
  explicit TreeDir(UniqueFd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  static TreeDir borrowed(int fd) { return TreeDir(fd); }
  int get() const { return fd_; }

 private:
  explicit TreeDir(int fd) : fd_(fd) {}
  UniqueFd owned_;
  int fd_ = -1;
};

// open_tree_dir through `root`'s open directory.
support::Result<TreeDir, support::IoError> open_tree_dir(TreeRoot& root,
                                                         const std::filesystem::path& root_path,
                                                         std::span<const std::string> parents,
                                                         bool create);

}  // namespace delta_update
