#pragma once

// File hashing shared by package application: hash checks against manifest
// texts, the copy of a new file that hashes what it writes, and absolute
// paths.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "delta_update/src/apply/bounded_channel.hpp"
#include "delta_update/src/apply/fd_io.hpp"
#include "delta_update/src/apply/tree_path.hpp"
#include "delta_update/src/lib/error.hpp"
#include "delta_update/src/lib/manifest.hpp"
#include "support/byte_stream.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace delta_update {

// The path itself when it is non-empty and begins with '/', otherwise the
// current directory joined with it.
support::Result<std::filesystem::path, support::IoError> make_absolute(
    const std::filesystem::path& path);

// Success when the expected text is exactly `actual`; otherwise PatchFailed
// "expected hash '{}' for '{}', actually '{}'" with the path in its quoted
// diagnostic form.
support::Result<void, DeltaError> compare_hash(const FileHash& expected,
                                               const std::filesystem::path& path,
                                               std::string_view actual);

// Opens a file of a tree for reading without waiting on a FIFO or taking a
// terminal. Anything but a regular file or a directory is refused with
// InvalidInput "not a regular file"; a directory fails at its first read.
support::Result<UniqueFd, support::IoError> open_tree_file(const std::filesystem::path& path);

// The same for the file `relative` below the open directory `dir_fd`:
// links that stay below it are followed, one that leads out fails with
// EXDEV (`escapes_tree`) before anything is read.
support::Result<UniqueFd, support::IoError> open_tree_file_beneath(int dir_fd,
                                                                   std::string_view relative);

// open_tree_file_beneath for a checked path of the old tree.
support::Result<UniqueFd, support::IoError> open_old_file(TreeHandle& old_tree,
                                                          std::string_view relative);

// Hashes the file at `path` (opened with open_tree_file, read in 32 KiB
// pieces) and compares.
support::Result<void, DeltaError> check_file_hash(const FileHash& expected,
                                                  const std::filesystem::path& path);

// The same for a file already open as `fd`; `path` is what a mismatch names.
support::Result<void, DeltaError> check_fd_hash(const FileHash& expected,
                                                const std::filesystem::path& path, int fd);

// The SHA-256 hex text of an open file's bytes from offset 0 to its end,
// read with pread; the file position is not moved.
support::Result<std::string, support::IoError> sha256_of_fd(int fd);

// Files of this size and more are hashed on a thread of their own.
inline constexpr std::uint64_t kThreadedCopyThreshold = 1024 * 1024;

struct CopyResult {
  std::uint64_t count = 0;
  std::string sha256;  // lower-case hex of exactly the bytes written

  bool operator==(const CopyResult&) const = default;
};

// Copies `reader` to its end into the descriptor `fd`, hashing what was
// written. `size` (the member's size from its header) picks the form: below
// 1 MiB on this thread, otherwise with one hashing thread.
support::Result<CopyResult, support::IoError> copy_with_sha256(support::ByteReader& reader, int fd,
                                                               std::uint64_t size);

namespace detail {

// One buffer on its way to the hash thread and back.
struct HashJob {
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t count = 0;
};

// Body of the hashing thread: hashes each received job's first `count`
// bytes, hands the buffer back on `returned`, and gives the digest's hex text
// once `work` is closed and empty. Closes `returned` when it ends.
std::string hash_worker(BoundedChannel<HashJob>& work, BoundedChannel<HashJob>& returned);

}  // namespace detail

}  // namespace delta_update
