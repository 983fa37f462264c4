#pragma once

// The blocking file-system calls behind the engine's file steps. Each is one
// short piece of work for a blocking-pool thread; file_steps.hpp runs them
// there. Descriptors are opened with O_CLOEXEC and closed before returning.

#include <cstdint>
#include <filesystem>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace fs_utils {

using IoResult = support::Result<void, support::IoError>;

// Whether something exists at `path` (symbolic links followed): false when
// it does not, an error for anything else that keeps the answer from being
// known (a permission error, a component that is not a directory).
support::Result<bool, support::IoError> try_exists(const std::filesystem::path& path);

// Whether `path`, symbolic links followed, is a directory; a missing path is
// an error.
support::Result<bool, support::IoError> is_directory(const std::filesystem::path& path);

// One rename(2) of `source` to `destination`.
IoResult rename_path(const std::filesystem::path& source, const std::filesystem::path& destination);

// Opens `path` read-only, fsyncs it (again while interrupted) and closes it.
IoResult fsync_path(const std::filesystem::path& path);

// Flushes the whole file system that holds `path` (syncfs(2)): everything
// written below a staged tree reaches the disk before the tree is renamed.
IoResult sync_filesystem(const std::filesystem::path& path);

// The bytes that an unprivileged writer may still store on the file system
// that holds `path` (statvfs(2): available blocks times the fragment size,
// saturated at the largest value).
support::Result<std::uint64_t, support::IoError> available_bytes(const std::filesystem::path& path);

// unlink(2); a missing file is an error of kind NotFound.
IoResult remove_file(const std::filesystem::path& path);

// Creates the directory and its missing parents (mode 0777 before the
// umask); an existing directory is no error.
IoResult create_dir_all(const std::filesystem::path& path);

// Creates or truncates an empty regular file (mode 0666 before the umask,
// never through a symbolic link at `path`), fsyncs and closes it.
IoResult create_empty_file_synced(const std::filesystem::path& path);

// Removes the directory at `path` and everything below it without following
// a symbolic link: a link met on the way is removed itself, and a link at
// `path` too. A path that does not exist counts as removed; a path that is
// neither a directory nor a link fails with NotADirectory.
IoResult remove_dir_all(const std::filesystem::path& path);

}  // namespace fs_utils
