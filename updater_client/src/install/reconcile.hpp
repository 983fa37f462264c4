#pragma once

// Brings the host directories on disk into agreement with the install
// records before an operation looks at either: publishes complete staging
// trees, removes leftover ones, records published hosts as Installed and
// removes their staging markers.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_client {

struct HostVersionTripleHash {
  std::size_t operator()(const HostVersionTriple& version) const noexcept;
};
using HostVersionSet = std::unordered_set<HostVersionTriple, HostVersionTripleHash>;

inline constexpr std::string_view kPublishedNotDirectory =
    "Published host path is not a directory.";

// Runs while the operation holds its exclusive connection `database`; the
// host state is that of `host` (its host key). Yields the versions published
// by this call plus those whose record had staging_complete set and whose
// published path is a directory. A failure leaves the records unwritten, so
// the next call continues from what is on disk.
asio::awaitable<support::ChainResult<HostVersionSet>> reconcile_host_dirs(
    support::BlockingPool& pool, fs_utils::RootDir root, HostIdentifier host, Database database);

}  // namespace updater_client
