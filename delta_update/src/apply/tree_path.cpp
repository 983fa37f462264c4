#include "delta_update/src/apply/tree_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace delta_update {

using support::IoError;

namespace {

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Opening a directory of the tree failed: a symbolic link there is named as
// such; any other failure keeps its system error.
IoError component_error(int dir_fd, const std::string& name, const std::filesystem::path& path,
                        IoError error) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return IoError::custom(error.kind(),
                           fmt::format("refusing to follow the symbolic link {} inside the tree",
                                       support::utf8_lossy(path.native())));
  }
  return error;
}

}  // namespace

std::optional<std::vector<std::string>> tree_components(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view part : split(path)) {
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const auto parts = split(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  // A trailing "." after other components names the component before it.
  return parts.back();
}

namespace {

// Cleared once the kernel has said it has no openat2.
std::atomic<bool> openat2_available{true};

// The directory `parents` below `root_fd` in one call, refusing every
// symbolic link and every way out of the tree; absent when that fails for
// any reason, the walk then deciding what happens.
std::optional<UniqueFd> open_beneath(int root_fd, std::span<const std::string> parents) {
  if (parents.empty() || !openat2_available.load(std::memory_order_relaxed)) return std::nullopt;
  std::string relative;
  for (const std::string& name : parents) {
    if (!relative.empty()) relative += '/';
    relative += name;
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) openat2_available.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
}

support::Result<UniqueFd, IoError> open_root(const std::filesystem::path& root, bool create) {
  // The root is the caller's own directory and may itself be reached
  // through links.
  constexpr int kRootFlags = O_RDONLY | O_DIRECTORY;
  auto dir = open_at(AT_FDCWD, root.c_str(), kRootFlags);
  if (dir || !create) return dir;
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return support::fail(IoError::from_os(ec.value()));
  return open_at(AT_FDCWD, root.c_str(), kRootFlags);
}

// `parents` below the open root: in one call when they exist already; a
// missing one, a link or a kernel without openat2 takes the walk, which
// creates what is missing and names a link as such.
support::Result<UniqueFd, IoError> open_below(int root_fd, const std::filesystem::path& root,
                                              std::span<const std::string> parents, bool create) {
  if (auto beneath = open_beneath(root_fd, parents)) return std::move(*beneath);
  UniqueFd dir;
  int at = root_fd;
  std::filesystem::path reached = root;
  for (const std::string& name : parents) {
    reached /= name;
    if (create && ::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return support::fail(IoError::last_os_error());
    }
    auto next = open_at(at, name.c_str(), kDirFlags);
    if (!next) return support::fail(component_error(at, name, reached, std::move(next.error())));
    dir = std::move(*next);
    at = dir.get();
  }
  return dir;
}

}  // namespace

support::Result<UniqueFd, IoError> open_tree_dir(const std::filesystem::path& root,
                                                 std::span<const std::string> parents,
                                                 bool create) {
  auto dir = open_root(root, create);
  if (!dir || parents.empty()) return dir;
  return open_below(dir->get(), root, parents, create);
}

support::Result<int, IoError> TreeRoot::open(const std::filesystem::path& root, bool create) {
  if (fd_ && path_ == root) return fd_.get();
  fd_.reset();
  auto dir = open_root(root, create);
  if (!dir) return support::fail(std::move(dir.error()));
  fd_ = std::move(*dir);
  path_ = root;
  return fd_.get();
}

support::Result<TreeDir, IoError> open_tree_dir(TreeRoot& root,
                                                const std::filesystem::path& root_path,
                                                std::span<const std::string> parents, bool create) {
  auto root_fd = root.open(root_path, create);
  if (!root_fd) return support::fail(std::move(root_fd.error()));
  if (parents.empty()) return TreeDir::borrowed(*root_fd);
  auto dir = open_below(*root_fd, root_path, parents, create);
  if (!dir) return support::fail(std::move(dir.error()));
  return TreeDir(std::move(*dir));
}

}  // namespace delta_update
