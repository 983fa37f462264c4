/*
 * Implements the path rules and the tree handles used to read the old tree and build the new one.
 * TreeHandle makes a relative path absolute at construction and opens its directory lazily under a
 * mutex, keeping the first open failure so that later calls return it again. ApplyTrees pairs an
 * old handle that is never created with a new one that is, and counts the bytes written against
 * free space measured once. open_tree_dir tries one open_beneath call for all parents, then falls
 * back to a walk that goes one component at a time.
 */
#include "delta_update/src/apply/tree_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "delta_update/src/lib/path.hpp"
#include "support/debug_text.hpp"
#include "support/os/beneath.hpp"
#include "support/os/os.hpp"

namespace delta_update {

using support::IoError;
using support::os::os;

namespace {

// O_DIRECTORY makes the open fail on anything but a directory, so each step of a walk lands on a
// directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;

// Opening a directory of the tree failed: a symbolic link there is named as
// such; any other failure keeps its system error.
IoError component_error(int dir_fd, const std::string& name, const std::filesystem::path& path,
                        IoError error) {
  // Stats the entry itself without following it. If it is a link, the error keeps its kind but
  // gets a message naming the path. If the stat fails, the original error comes back unchanged.
  struct stat st {};
  if (os().fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return IoError::custom(error.kind(),
                           fmt::format("refusing to follow the symbolic link {} inside the tree",
                                       support::utf8_lossy(path.native())));
  }
  return error;
}

// Puts '/' only between parts, so {"a","b"} gives "a/b" and an empty span gives an empty string.
std::string joined(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

support::Result<UniqueFd, IoError> open_root(const std::filesystem::path& root, bool create) {
  // The root is the caller's own directory and may itself be reached
  // through links.
  auto dir = open_at(AT_FDCWD, root.c_str(), kDirFlags);
  // The first result is returned when it succeeded or when creation is not wanted. Any failed open
  // with create set goes on to create_directories and then opens a second time.
  if (dir || !create) return dir;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return support::fail(IoError::from_os(ec.value()));
  return open_at(AT_FDCWD, root.c_str(), kDirFlags);
}

}  // namespace

bool is_tree_component(std::string_view name) { return support::os::is_plain_name(name); }

std::optional<std::vector<std::string>> tree_components(std::string_view path) {
  // An absolute path is refused before any of its components is looked at.
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view part : path_parts(path)) {
    // One bad component rejects the whole path, so callers never get a partial list.
    if (!is_tree_component(part)) return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const auto parts = path_parts(path);
  // No name is given when there are no parts or when the last one is "..".
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  // A trailing "." after other components names the component before it.
  return parts.back();
}

support::Result<void, IoError> set_written_mode(int fd, std::uint32_t mode) {
  if (os().fchmod(fd, written_mode(mode)) != 0) return support::fail(IoError::last_os_error());
  return {};
}

// The walk in open_tree_dir also fails with EXDEV for a name that is not a tree component, so such
// a name counts as escaping too.
bool escapes_tree(const IoError& error) { return error.raw_os_error() == EXDEV; }

TreeHandle::TreeHandle(std::filesystem::path path, int borrowed_fd, bool create)
    : create_(create), fd_(borrowed_fd) {
  // An empty or relative path is made absolute once, here. If the current directory cannot be
  // read, the error is kept and the path stays as given; fd() then reports that error unless a
  // borrowed descriptor is present.
  if (path.empty() || path.native().front() != '/') {
    std::error_code ec;
    auto current = std::filesystem::current_path(ec);
    if (ec) {
      path_error_ = IoError::from_os(ec.value());
    } else {
      path = current / path;
    }
  }
  path_ = std::move(path);
}

support::Result<int, IoError> TreeHandle::fd() {
  std::lock_guard lock(mutex_);
  // A borrowed descriptor, or one opened by an earlier call, is returned without looking at the
  // path or the cached errors.
  if (fd_ >= 0) return fd_;
  if (path_error_) return support::fail(*path_error_);
  if (open_error_) return support::fail(*open_error_);
  auto dir = open_root(path_, create_);
  if (!dir) {
    // The first open failure is cached, so later callers get the same error without retrying or
    // creating anything again.
    open_error_ = dir.error();
    return support::fail(std::move(dir.error()));
  }
  // owned_ keeps the descriptor open for the handle's lifetime; fd_ is the raw value handed to
  // callers.
  owned_ = std::move(*dir);
  fd_ = owned_.get();
  return fd_;
}

ApplyTrees::ApplyTrees(std::filesystem::path old_dir, std::filesystem::path new_dir, int old_fd,
                       int new_fd)
    : old_(std::move(old_dir), old_fd, false), new_(std::move(new_dir), new_fd, true) {}

support::Result<void, IoError> ApplyTrees::reserve(std::uint64_t bytes) {
  std::lock_guard lock(space_mutex_);
  // Free space is measured only at the first call; later calls compare against this room and the
  // running written_ total.
  if (!room_) {
    auto fd = new_.fd();
    if (!fd) return support::fail(std::move(fd.error()));
    struct statvfs st {};
    if (support::os::retry_interrupted([&] { return os().fstatvfs(*fd, &st); }) != 0) {
      return support::fail(IoError::last_os_error());
    }
    // A saturating multiply: if blocks times size would pass 64 bits, the maximum value is
    // returned instead of a wrapped product.
    const auto times = [](std::uint64_t blocks, std::uint64_t size) {
      if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
        return std::numeric_limits<std::uint64_t>::max();
      }
      return blocks * size;
    };
    const std::uint64_t free = times(st.f_bavail, st.f_frsize);
    // The margin is 1% of the file system's size, capped at kFreeSpaceMargin. A 1 GiB file system
    // keeps about 10.7 MiB free; a 100 GiB one keeps 64 MiB.
    const std::uint64_t margin = std::min(times(st.f_blocks, st.f_frsize) / 100, kFreeSpaceMargin);
    // When free space is below the margin, there is no room at all.
    room_ = free > margin ? free - margin : 0;
  }
  // Two comparisons avoid ever computing written_ + bytes, which could overflow. For example, with
  // room 100 and 70 written, 30 bytes pass and 31 fail.
  if (bytes > *room_ || written_ > *room_ - bytes) {
    // The total in the message saturates at the maximum value instead of wrapping.
    const std::uint64_t wanted = bytes > std::numeric_limits<std::uint64_t>::max() - written_
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : written_ + bytes;
    return support::fail(IoError::custom(support::IoErrorKind::StorageFull,
                                         fmt::format(kPackageLargerThanFreeSpace, wanted, *room_)));
  }
  // Only a reservation that fits is counted; a failed one leaves written_ as it was.
  written_ += bytes;
  return {};
}

support::Result<UniqueFd, IoError> open_tree_dir(int root_fd,
                                                 const std::filesystem::path& root_path,
                                                 std::span<const std::string> parents,
                                                 bool create) {
  // In one call when they all exist; a missing one or a link takes the
  // walk, which creates what is missing and names a link as such.
  if (!parents.empty()) {
    // Any failure here, whatever its cause, falls through to the walk, which either creates what
    // is missing or reports a precise error.
    auto beneath = support::os::open_beneath(root_fd, joined(parents), kDirFlags);
    if (beneath) return beneath;
  }
  UniqueFd dir;
  int at = root_fd;
  std::filesystem::path reached = root_path;
  for (const std::string& name : parents) {
    reached /= name;
    // A name that could step out, such as ".." or one holding '/', is refused with EXDEV, the code
    // escapes_tree tests for.
    if (!is_tree_component(name)) return support::fail(IoError::from_os(EXDEV));
    // mkdirat errors other than EEXIST stop the walk. An existing entry is left for the open
    // below, which needs a directory.
    if (create && os().mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return support::fail(IoError::last_os_error());
    }
    auto next = support::os::open_beneath(at, name, kDirFlags);
    // Each step opens beneath the previous directory; dir keeps the newest one open while `at`
    // points to it.
    if (!next) return support::fail(component_error(at, name, reached, std::move(next.error())));
    dir = std::move(*next);
    at = dir.get();
  }
  // With no parents, the root is opened anew as ".", giving the caller a descriptor of its own.
  if (parents.empty()) return open_at(root_fd, ".", kDirFlags);
  return dir;
}

support::Result<TreeDir, IoError> open_tree_dir(TreeHandle& tree,
                                                std::span<const std::string> parents, bool create) {
  auto root_fd = tree.fd();
  if (!root_fd) return support::fail(std::move(root_fd.error()));
  // No parents: the root descriptor itself is lent rather than reopened, and the TreeHandle keeps
  // ownership of it.
  if (parents.empty()) return TreeDir::borrowed(*root_fd);
  auto dir = open_tree_dir(*root_fd, tree.path(), parents, create);
  if (!dir) return support::fail(std::move(dir.error()));
  return TreeDir(std::move(*dir));
}

}  // namespace delta_update
