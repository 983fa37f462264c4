#pragma once

// The engine's file steps, each one blocking call run on the runtime's
// blocking pool while the calling coroutine waits without holding a worker.
// A step whose blocking job cannot be run to its end (the pool refused or
// dropped it, or it threw) fails with IoError Other "background task failed".
// Paths are relative to the install root, as blocking_ops.hpp says.

#include <string>

#include "fs_utils/src/blocking_ops.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "support/error_chain.hpp"
#include "support/io_error.hpp"
#include "support/result.hpp"

namespace fs_utils {

// The pool must outlive every step awaited on it.

// Removes a directory and everything below it (remove_dir_all); one that
// does not exist counts as removed.
asio::awaitable<IoResult> remove_dir_all_async(support::BlockingPool& pool, RootDir root,
                                               std::string path);

// Moves `source` to `destination` with a single rename system call.
asio::awaitable<IoResult> publish_staging(support::BlockingPool& pool, RootDir root,
                                          std::string source, std::string destination);

// Opens the directory read-only and fsyncs it. Its I/O error, or the join
// failure, comes back as an error chain holding the IoError.
asio::awaitable<support::Result<void, support::ErrorChain>> sync_dir(support::BlockingPool& pool,
                                                                     RootDir root,
                                                                     std::string path);

// Flushes the file system that holds `path` (sync_filesystem).
asio::awaitable<IoResult> sync_filesystem_async(support::BlockingPool& pool, RootDir root,
                                                std::string path);

asio::awaitable<support::Result<bool, support::IoError>> try_exists_async(
    support::BlockingPool& pool, RootDir root, std::string path);

asio::awaitable<support::Result<bool, support::IoError>> is_directory_async(
    support::BlockingPool& pool, RootDir root, std::string path);

asio::awaitable<IoResult> remove_file_async(support::BlockingPool& pool, RootDir root,
                                            std::string path);

asio::awaitable<IoResult> create_dir_all_async(support::BlockingPool& pool, RootDir root,
                                               std::string path);

asio::awaitable<IoResult> create_empty_file_synced_async(support::BlockingPool& pool, RootDir root,
                                                         std::string path);

}  // namespace fs_utils
