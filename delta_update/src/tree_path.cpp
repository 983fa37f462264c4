/*
 * Turns relative manifest paths into lists of names and opens the directories of a tree one name
 * at a time. tree_components refuses absolute paths and any "..", so a path cannot climb out.
 * open_tree_dir opens the root by its full path and then each parent below it without following
 * links, optionally creating each one first. A link met on the way becomes an error that names it.
 * path_file_name gives the last name of a path.
 */
#include "delta_update/src/tree_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "support/debug_text.hpp"

namespace delta_update {

using support::IoError;

namespace {

// Unlike path_components, a leading "/" and a leading "." are both dropped here: "./a//b/" and
// "/a/b" both give {"a", "b"}.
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

// With O_NOFOLLOW, a name that is a symbolic link fails to open instead of being followed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Opening a directory of the tree failed: a symbolic link there is named as
// such; any other failure keeps its system error.
IoError component_error(int dir_fd, const std::string& name, const std::filesystem::path& path,
                        IoError error) {
  struct stat st {};
  // The entry itself is examined with AT_SYMLINK_NOFOLLOW, and only the message changes; the error
  // kind of the failed open is kept.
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
    // Any ".." is refused, even one such as "a/../b" that would stay inside the tree.
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

std::optional<std::string_view> path_file_name(std::string_view path) {
  const auto parts = split(path);
  // An empty path or "/" has no parts, so it has no file name.
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  // A trailing "." after other components names the component before it.
  return parts.back();
}

support::Result<UniqueFd, IoError> open_tree_dir(const std::filesystem::path& root,
                                                 std::span<const std::string> parents,
                                                 bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return support::fail(IoError::from_os(ec.value()));
  }
  // The root is the caller's own directory and may itself be reached
  // through links.
  auto dir = open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return dir;
  // The full path is built up only for the link error message; every open goes through the
  // parent's descriptor.
  std::filesystem::path reached = root;
  for (const std::string& name : parents) {
    reached /= name;
    // EEXIST is accepted, so an entry already there of any kind is left for open_at. That open
    // then refuses a link or a non-directory.
    if (create && ::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return support::fail(IoError::last_os_error());
    }
    auto next = open_at(dir->get(), name.c_str(), kDirFlags);
    if (!next) {
      return support::fail(component_error(dir->get(), name, reached, std::move(next.error())));
    }
    dir = std::move(next);
  }
  return dir;
}

}  // namespace delta_update
