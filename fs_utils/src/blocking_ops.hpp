#pragma once

// The blocking file-system calls behind the engine's file steps. Each is one
// short piece of work for a blocking-pool thread; file_steps.hpp runs them
// there. Every path is '/'-separated and relative to the install root, and
// is reached from the root's descriptor without following a symbolic link
// anywhere on it: a link on the way fails with an error naming the path
// (RootDir::at). Descriptors are opened with O_CLOEXEC and closed before
// returning.

#include <cstdint>
#include <string>

#include "fs_utils/src/root_dir.hpp"
#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

namespace fs_utils {

using IoResult = support::Result<void, support::IoError>;

// Whether something exists at `path`, a link counting as something: false
// when it does not (nor a directory on the way), an error for anything else
// that keeps the answer from being known (a permission error, a component
// that is not a directory or is a link).
support::Result<bool, support::IoError> try_exists(const RootDir& root, const std::string& path);

// Whether `path` is a directory (a link there is not); a missing path is an
// error.
support::Result<bool, support::IoError> is_directory(const RootDir& root, const std::string& path);

// One renameat(2) of `source` to `destination`, between the descriptors of
// their directories.
IoResult rename_path(const RootDir& root, const std::string& source,
                     const std::string& destination);

// Opens the directory `path` read-only, fsyncs it (again while interrupted)
// and closes it.
IoResult fsync_path(const RootDir& root, const std::string& path);

// Flushes the whole file system that holds the directory `path` (syncfs(2)):
// everything written below a staged tree reaches the disk before the tree is
// renamed.
IoResult sync_filesystem(const RootDir& root, const std::string& path);

// The bytes that an unprivileged writer may still store on the file system
// that holds the directory open as `dir_fd`, and its whole size (fstatvfs(2):
// blocks times the fragment size, saturated at the largest value).
struct FileSystemSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
support::Result<FileSystemSpace, support::IoError> file_system_space(int dir_fd);

// unlinkat(2); a missing file is an error of kind NotFound.
IoResult remove_file(const RootDir& root, const std::string& path);

// Creates the directory and its missing parents (mode 0777 before the
// umask), one component at a time; an existing directory is no error.
IoResult create_dir_all(const RootDir& root, const std::string& path);
// The same, and the directory opened.
support::Result<support::os::UniqueFd, support::IoError> open_dir_all(const RootDir& root,
                                                                      const std::string& path);

// Creates or truncates an empty regular file (mode 0666 before the umask,
// never through a symbolic link), fsyncs and closes it.
IoResult create_empty_file_synced(const RootDir& root, const std::string& path);

// Removes the directory at `path` and everything below it without following
// a symbolic link: a link met inside is removed itself, and a link at `path`
// too. A path that does not exist counts as removed; a path that is neither
// a directory nor a link fails with NotADirectory. A few descriptors at any
// depth (support::os::remove_entry_tree).
IoResult remove_dir_all(const RootDir& root, const std::string& path);

}  // namespace fs_utils
