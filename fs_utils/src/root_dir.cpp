/*
 * The root is opened once and its descriptor kept behind a shared_ptr, so every copy of a RootDir
 * passed into a step shares the same descriptor. The descriptor is closed when the last copy goes.
 * The other members only format: they turn a relative path into what users read, ask the kernel
 * for the directory's current path, or rewrite refused-link errors to name the path.
 */
#include "fs_utils/src/root_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/os/file_io.hpp"

namespace fs_utils {

using support::IoError;

support::Result<RootDir, IoError> RootDir::open(std::filesystem::path path) {
  // Resolved against the working directory with no O_NOFOLLOW, so links in the root's own path are
  // followed here and only here.
  auto fd = support::os::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return support::fail(std::move(fd.error()));
  return RootDir(std::move(path), std::make_shared<const support::os::UniqueFd>(std::move(*fd)));
}

std::filesystem::path RootDir::shown(std::string_view relative) const {
  // An empty relative path yields the root itself; appending "" would leave a trailing separator.
  return relative.empty() ? path_ : path_ / relative;
}

support::Result<std::filesystem::path, IoError> RootDir::resolved_path() const {
  const std::string link = fmt::format("/proc/self/fd/{}", fd());
  // readlink neither terminates the string nor reports truncation. A result that fills the whole
  // buffer may be cut off, so the buffer doubles from 4096 to 8192 and the read is retried.
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t size = ::readlink(link.c_str(), target.data(), target.size());
    if (size < 0) return support::fail(IoError::last_os_error());
    if (static_cast<std::size_t>(size) < target.size()) {
      target.resize(static_cast<std::size_t>(size));
      break;
    }
    target.resize(target.size() * 2);
  }
  // A target that does not begin with '/' cannot be opened by name, so it is reported as NotFound.
  if (!target.starts_with('/')) {
    return support::fail(IoError::custom(
        support::IoErrorKind::NotFound,
        fmt::format("the install root {} is no longer reachable by a path", path_.string())));
  }
  return std::filesystem::path(std::move(target));
}

IoError RootDir::at(std::string_view relative, IoError error) const {
  const auto code = error.raw_os_error();
  // Only these two codes get the path named; any other error passes through unchanged.
  if (code != ELOOP && code != EXDEV) return error;
  const char* why = code == ELOOP ? "a symbolic link there or on the way is not followed"
                                  : "the path leads outside the install root";
  return IoError::custom(
      error.kind(), fmt::format("{}: {} ({})", shown(relative).string(), why, error.display()));
}

}  // namespace fs_utils
