#pragma once

// Which host version and which module versions are installed now, with the
// last successfully applied manifest and copies of the in-memory ones.

#include <memory>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/lib/manifest_slots.hpp"
#include "updater_client/src/settings.hpp"

#include "fs_utils/src/root_dir.hpp"

namespace updater_client {

// Not read-only: host directories are reconciled with the host state first.
// Fails with UpdaterError NoCurrentVersion (in the chain) when no last update
// is stored or the current host's tree is missing, and with a "Mismatch
// between last update ..." message when no host record has the last update's
// version.
asio::awaitable<support::ChainResult<HostCurrentVersions>> query_installed_versions(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, SharedSettings settings,
    std::shared_ptr<const ManifestSlots> slots);

}  // namespace updater_client
