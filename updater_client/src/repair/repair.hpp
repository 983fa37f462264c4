#pragma once

// repair: checks the trees of the current host version and of its current
// modules against the package manifests recorded with their installs, marks
// every tree that does not match as PendingInstall, stores the marks and
// runs an ordinary update, which installs again what is marked.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/query/update_run.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"

namespace updater_client {

// Carried by UpdaterError InconsistentInstallerState.
inline constexpr std::string_view kNoCurrentHostRecord =
    "unable to find installer metadata for currently installed host";
inline constexpr std::string_view kNoCurrentHostDistroManifest =
    "missing distro manifest for currently installed host";
inline constexpr std::string_view kNoCurrentModuleRecord =
    "unable to find installer metadata for currently installed module";
inline constexpr std::string_view kNoCurrentModuleDistroManifest =
    "missing distro manifest for currently installed module";

// The host state with the records of damaged trees set to PendingInstall.
// The Installed record of `current_host` is verified first; when its tree
// fails, it and all its Installed modules are marked and no module is
// verified; otherwise each of `current_modules` is verified in turn and
// marked alone. Nothing is stored; a failure leaves the caller's state as
// it was.
asio::awaitable<support::ChainResult<std::vector<Host>>> mark_damaged_installs(
    support::BlockingPool& pool, fs_utils::RootDir root, HostVersionIdentifier current_host,
    std::map<std::string, std::uint32_t> current_modules, std::vector<Host> hosts);

// Every step of one repair on the operation's open connection, up to but not
// including its final answer: the current versions, the marks (stored before
// the update starts), then perform_update with `options` unchanged.
// `current_exe` is the running executable (empty when unknown).
asio::awaitable<support::ChainResult<UpdaterResponse::ManifestInfo>> perform_repair(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, UpdateOptions options,
    UpdateRunContext context, std::filesystem::path current_exe);

// The operation: opens the database exclusively as "repair", releases it
// just before answering ManifestInfo, or Error with the UpdaterError the
// failure holds (else Other carrying it).
asio::awaitable<void> repair(support::BlockingPool& pool, UpdateRunContext context,
                             UpdateOptions options);

}  // namespace updater_client
