/*
 * Each step hands one blocking call from blocking_ops.hpp to support::run_blocking on the given
 * pool and co_returns what that call returned. The root and path are moved into the job, so the
 * call works on its own copies. Copies of RootDir share one descriptor, so this opens nothing new.
 * sync_dir is the one step that does more than forward: its job is a local helper that turns the
 * fsync's IoError into an ErrorChain. That way the job already returns sync_dir's result type.
 */
#include "fs_utils/src/file_steps.hpp"

#include <utility>

namespace fs_utils {

using support::BlockingPool;
using support::ErrorChain;
using support::IoError;
using support::Result;

namespace {

// Runs on the pool thread. A failure is wrapped with ErrorChain::from, so callers get it back
// through get<IoError>() with its kind intact; a missing directory, for example, stays NotFound.
Result<void, ErrorChain> fsync_as_chain(const RootDir& root, const std::string& target) {
  if (auto synced = fsync_path(root, target); !synced) {
    return support::fail(ErrorChain::from(std::move(synced.error())));
  }
  return {};
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine frame across the suspension;
// a reference could dangle once the caller's temporaries are gone.
asio::awaitable<IoResult> remove_dir_all_async(BlockingPool& pool, RootDir root,
                                               std::string target) {
  co_return co_await support::run_blocking(pool, &remove_dir_all, std::move(root),
                                           std::move(target));
}

// Because this is a single rename, a destination that is a non-empty directory fails with
// DirectoryNotEmpty and nothing is merged; the source stays where it was.
asio::awaitable<IoResult> publish_staging(BlockingPool& pool, RootDir root, std::string source,
                                          std::string destination) {
  co_return co_await support::run_blocking(pool, &rename_path, std::move(root), std::move(source),
                                           std::move(destination));
}

// The result type differs from the other steps. A join failure reaches the caller as an ErrorChain
// whose IoError is "background task failed" and whose display is that message alone.
asio::awaitable<Result<void, ErrorChain>> sync_dir(BlockingPool& pool, RootDir root,
                                                   std::string target) {
  co_return co_await support::run_blocking(pool, &fsync_as_chain, std::move(root),
                                           std::move(target));
}

asio::awaitable<IoResult> sync_filesystem_async(BlockingPool& pool, RootDir root,
                                                std::string target) {
  co_return co_await support::run_blocking(pool, &sync_filesystem, std::move(root),
                                           std::move(target));
}

// True for a link, even a dangling one. False only when the entry, or a directory on the way to
// it, is missing.
asio::awaitable<Result<bool, IoError>> try_exists_async(BlockingPool& pool, RootDir root,
                                                        std::string target) {
  co_return co_await support::run_blocking(pool, &try_exists, std::move(root), std::move(target));
}

asio::awaitable<Result<bool, IoError>> is_directory_async(BlockingPool& pool, RootDir root,
                                                          std::string target) {
  co_return co_await support::run_blocking(pool, &is_directory, std::move(root), std::move(target));
}

asio::awaitable<IoResult> remove_file_async(BlockingPool& pool, RootDir root, std::string target) {
  co_return co_await support::run_blocking(pool, &remove_file, std::move(root), std::move(target));
}

asio::awaitable<IoResult> create_dir_all_async(BlockingPool& pool, RootDir root,
                                               std::string target) {
  co_return co_await support::run_blocking(pool, &create_dir_all, std::move(root),
                                           std::move(target));
}

asio::awaitable<IoResult> create_empty_file_synced_async(BlockingPool& pool, RootDir root,
                                                         std::string target) {
  co_return co_await support::run_blocking(pool, &create_empty_file_synced, std::move(root),
                                           std::move(target));
}

}  // namespace fs_utils
