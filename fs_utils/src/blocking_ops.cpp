/*
 * Filesystem operations confined beneath a RootDir. Each operation resolves its relative path with
 * a support::os helper, getting either the parent directory fd plus the final name, or a directory
 * opened beneath the root. It then acts on the final component with a single *at call on that fd.
 * Errors from resolution go through root.at with the path, while errors from the final call come
 * from errno. Existence queries turn ENOENT into absence rather than an error.
 */
#include "fs_utils/src/blocking_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "support/os/beneath.hpp"
#include "support/os/dir_walk.hpp"
#include "support/os/file_io.hpp"
#include "support/os/os.hpp"

namespace fs_utils {

using support::IoError;
using support::os::EntryBeneath;
using support::os::os;
using support::os::UniqueFd;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;

// Passes the error through root.at together with `path`, and returns it as a failure.
support::unexpected<IoError> failed_at(const RootDir& root, const std::string& path,
                                       IoError error) {
  return support::fail(root.at(path, std::move(error)));
}

support::Result<EntryBeneath, IoError> entry_of(const RootDir& root, const std::string& path) {
  auto entry = support::os::open_entry_parent(root.fd(), path);
  if (!entry) return failed_at(root, path, std::move(entry.error()));
  return entry;
}

support::Result<UniqueFd, IoError> open_dir(const RootDir& root, const std::string& path) {
  auto fd = support::os::open_beneath(root.fd(), path, kDirFlags);
  if (!fd) return failed_at(root, path, std::move(fd.error()));
  return fd;
}

// lstat of the entry; none when it or a directory on the way is missing.
support::Result<std::optional<struct stat>, IoError> entry_status(const RootDir& root,
                                                                  const std::string& path) {
  auto entry = entry_of(root, path);
  if (!entry) {
    // A missing directory on the way means the entry is absent, and any other resolution error is
    // passed on.
    if (entry.error().raw_os_error() == ENOENT) return std::optional<struct stat>();
    return support::fail(std::move(entry.error()));
  }
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link as itself, not its target.
  if (os().fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::optional<struct stat>(st);
  }
  if (errno == ENOENT) return std::optional<struct stat>();
  return support::fail(IoError::last_os_error());
}

// Returns UINT64_MAX instead of wrapping: 2^40 blocks of 2^30 bytes would be 2^70, so the result
// is 2^64 - 1. A zero block size gives 0.
std::uint64_t saturated_product(std::uint64_t blocks, std::uint64_t block_size) {
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block_size;
}

}  // namespace

// True also for a dangling link, since the status comes from lstat.
support::Result<bool, IoError> try_exists(const RootDir& root, const std::string& path) {
  auto status = entry_status(root, path);
  if (!status) return support::fail(std::move(status.error()));
  return status->has_value();
}

support::Result<bool, IoError> is_directory(const RootDir& root, const std::string& path) {
  auto status = entry_status(root, path);
  if (!status) return support::fail(std::move(status.error()));
  // A missing entry is an ENOENT error, not false, and a link to a directory gives false.
  if (!*status) return support::fail(IoError::from_os(ENOENT));
  return S_ISDIR((*status)->st_mode);
}

IoResult rename_path(const RootDir& root, const std::string& source,
                     const std::string& destination) {
  // The source is resolved first, so its error is the one reported when both paths fail.
  auto from = entry_of(root, source);
  if (!from) return support::fail(std::move(from.error()));
  auto to = entry_of(root, destination);
  if (!to) return support::fail(std::move(to.error()));
  if (os().renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) != 0) {
    return support::fail(IoError::last_os_error());
  }
  return {};
}

IoResult fsync_path(const RootDir& root, const std::string& path) {
  // Opened with O_DIRECTORY, so this only succeeds for directories.
  auto fd = open_dir(root, path);
  if (!fd) return support::fail(std::move(fd.error()));
  return support::os::fsync_fd(fd->get());
}

IoResult sync_filesystem(const RootDir& root, const std::string& path) {
  auto fd = open_dir(root, path);
  if (!fd) return support::fail(std::move(fd.error()));
  if (support::os::retry_interrupted([&] { return os().syncfs(fd->get()); }) != 0) {
    return support::fail(IoError::last_os_error());
  }
  return {};
}

support::Result<FileSystemSpace, IoError> file_system_space(int dir_fd) {
  struct statvfs st;
  // The first value is f_bavail times f_frsize, the space open to unprivileged users; the second
  // is f_blocks times f_frsize, the whole filesystem.
  if (support::os::retry_interrupted([&] { return os().fstatvfs(dir_fd, &st); }) != 0) {
    return support::fail(IoError::last_os_error());
  }
  return FileSystemSpace{saturated_product(st.f_bavail, st.f_frsize),
                         saturated_product(st.f_blocks, st.f_frsize)};
}

IoResult remove_file(const RootDir& root, const std::string& path) {
  auto entry = entry_of(root, path);
  if (!entry) return support::fail(std::move(entry.error()));
  // With flags 0, unlinkat refuses directories, and a link is removed itself.
  if (os().unlinkat(entry->dir.get(), entry->name.c_str(), 0) != 0) {
    return support::fail(IoError::last_os_error());
  }
  return {};
}

support::Result<UniqueFd, IoError> open_dir_all(const RootDir& root, const std::string& path) {
  auto fd = support::os::make_dirs_beneath(root.fd(), path);
  if (!fd) return failed_at(root, path, std::move(fd.error()));
  return fd;
}

IoResult create_dir_all(const RootDir& root, const std::string& path) {
  auto fd = open_dir_all(root, path);
  if (!fd) return support::fail(std::move(fd.error()));
  // The directory fd is only needed to prove success and is closed here.
  return {};
}

IoResult create_empty_file_synced(const RootDir& root, const std::string& path) {
  // Created by openat in its directory, which is opened beneath the root:
  // every call that creates a file is one the C library sees.
  auto entry = entry_of(root, path);
  if (!entry) return support::fail(std::move(entry.error()));
  // O_NOFOLLOW makes the open fail on a link at the final name instead of creating through it, and
  // O_TRUNC empties an existing file. The 0666 mode is reduced by the umask.
  auto fd = support::os::open_at(entry->dir.get(), entry->name.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return failed_at(root, path, std::move(fd.error()));
  // Contents are synced before close_checked, which also reports a failing close.
  if (auto synced = support::os::fsync_fd(fd->get()); !synced) return synced;
  return support::os::close_checked(std::move(*fd));
}

IoResult remove_dir_all(const RootDir& root, const std::string& path) {
  auto entry = entry_of(root, path);
  if (!entry) {
    // An entry that is already absent counts as removed.
    if (entry.error().raw_os_error() == ENOENT) return {};
    return support::fail(std::move(entry.error()));
  }
  struct stat st {};
  if (os().fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return support::fail(IoError::last_os_error());
  }
  // Only directories and links reach remove_entry_tree; any other kind of entry fails with
  // ENOTDIR.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return support::fail(IoError::from_os(ENOTDIR));
  }
  return support::os::remove_entry_tree(entry->dir.get(), entry->name);
}

}  // namespace fs_utils
