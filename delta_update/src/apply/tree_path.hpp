#pragma once

// Relative paths from a package (member paths, manifest keys, link names)
// and the two trees they lead into: the old tree, read beneath its open
// directory, and the new tree being built. Nothing here leaves a tree or
// follows a symbolic link below the new tree's root.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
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
// A member path, manifest key or link name that is absolute, has a ".."
// component or a component holding a NUL byte, or leads out of the old
// tree through a link.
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
  int root_fd = -1;                  // the root, open
  std::vector<std::string> parents;  // checked components below the root
  std::string name;                  // the last component; "." for the root itself
  std::filesystem::path path;        // absolute, as messages show it
};

// Whether `name` may be one component of a path that comes from a package:
// not empty, not "." or "..", no '/' and no NUL byte. The one rule for
// manifest keys, member paths, hard-link names and module names.
bool is_tree_component(std::string_view name);

// The set-user-ID, set-group-ID and sticky bits: no file written from a
// package gets them, whatever its header or its base file says.
inline constexpr unsigned kSpecialModeBits = 07000;

// The permission bits a file or directory written into the new tree gets
// for `mode` (a member's header mode or an old file's st_mode): those of
// 07777 but kSpecialModeBits.
constexpr mode_t written_mode(std::uint32_t mode) {
  return static_cast<mode_t>(mode & 07777 & ~kSpecialModeBits);
}

// Gives the open file or directory `fd` written_mode(`mode`); the umask
// plays no part.
support::Result<void, support::IoError> set_written_mode(int fd, std::uint32_t mode);

// The components of a relative '/' separated path, empty and "." ones
// dropped; nullopt when the path is absolute or a remaining component is
// not `is_tree_component` (".." or one holding a NUL byte).
std::optional<std::vector<std::string>> tree_components(std::string_view path);

// The last component of a path, as a file name: none when the path is empty,
// the root, or ends in "." or ".." once empty and "." components are dropped.
std::optional<std::string_view> path_file_name(std::string_view path);

// One tree of an apply, open once as a directory: borrowed from the caller,
// or opened by its path at the first use (created with its missing
// ancestors when `create`). Safe to use from several threads.
class TreeHandle {
 public:
  // `borrowed_fd` >= 0: that open directory, which outlives the handle;
  // `path` then only names the tree in messages.
  TreeHandle(std::filesystem::path path, int borrowed_fd, bool create);
  TreeHandle(const TreeHandle&) = delete;
  TreeHandle& operator=(const TreeHandle&) = delete;

  // Absolute where the current directory could be read; what messages show.
  const std::filesystem::path& path() const { return path_; }
  // The open directory; a failure to open it comes back from every call.
  support::Result<int, support::IoError> fd();

 private:
  std::filesystem::path path_;
  std::optional<support::IoError> path_error_;
  bool create_;
  std::mutex mutex_;
  int fd_ = -1;
  UniqueFd owned_;
  std::optional<support::IoError> open_error_;
};

// The old and the new tree of one apply, and the bytes the package writes
// into the new one.
class ApplyTrees {
 public:
  // Descriptors of -1 are opened from the paths: the old tree as it is, the
  // new one created when missing.
  ApplyTrees(std::filesystem::path old_dir, std::filesystem::path new_dir, int old_fd = -1,
             int new_fd = -1);

  TreeHandle& old_tree() { return old_; }
  TreeHandle& new_tree() { return new_; }

  // Counts `bytes` more written into the new tree. Fails with StorageFull
  // (and counts nothing) when the total would go over the free space of the
  // new tree's file system, measured at the first call, less a margin of 1%
  // of that file system or 64 MiB, whichever is less.
  support::Result<void, support::IoError> reserve(std::uint64_t bytes);

 private:
  TreeHandle old_;
  TreeHandle new_;
  std::mutex space_mutex_;
  std::optional<std::uint64_t> room_;
  std::uint64_t written_ = 0;
};

// The StorageFull text: the bytes the package would have written, then the
// room the new tree's file system had for them.
inline constexpr std::string_view kPackageLargerThanFreeSpace =
    "the package writes {} bytes but only {} bytes are free for the new tree";

// The largest margin kept free on the new tree's file system.
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// Opens `parents` below the open root `root_fd` (`root_path` names it in
// messages), creating missing ones with mode 0o777 when `create`. No
// component is followed if it is a symbolic link (refused, named as such)
// or ".." ; nothing outside the root is reached.
support::Result<UniqueFd, support::IoError> open_tree_dir(int root_fd,
                                                          const std::filesystem::path& root_path,
                                                          std::span<const std::string> parents,
                                                          bool create);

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

// open_tree_dir below `tree`'s root; the root itself, borrowed, for no
// parents.
support::Result<TreeDir, support::IoError> open_tree_dir(TreeHandle& tree,
                                                         std::span<const std::string> parents,
                                                         bool create);

// Whether an error of opening beneath a tree means that the path leads out
// of it (EXDEV).
bool escapes_tree(const support::IoError& error);

}  // namespace delta_update
