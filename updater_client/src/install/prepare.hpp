#pragma once

// The two steps that bracket the concurrent phase of an update run:
// prepare_installs records every target as pending, clears what an earlier
// attempt left behind and creates the staging directories with their
// markers; record_last_update makes the completed installs durable,
// publishes the staged host directories and stores the applied manifest.
// Both run on the operation's exclusive connection while no download or
// install of the run is in progress.

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/db/transaction.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/task_kind.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

inline constexpr std::string_view kModuleForUnknownHost =
    "Attempting to install a module for an unknown host";
// Carried by UpdaterError InconsistentInstallerState.
inline constexpr std::string_view kAlreadyInstalled =
    "Attempt to install something that's already installed.";

// `hosts` is the run's host state, `host_tasks` and `module_tasks` the plan's
// HostInstall and ModuleInstall tasks in plan order (a task of the other kind
// in either list is a broken invariant and aborts the process). Yields the
// host state as prepared and written: every host target PendingInstall with
// staging_complete false, no modules and an empty staging directory holding
// only its marker; every module target PendingInstall. Calling it again with
// the same tasks returns every target to that state. Each staging directory
// is made below the root's descriptor and, when `staged` is given, kept open
// there (replacing what it held).
asio::awaitable<support::ChainResult<std::vector<Host>>> prepare_installs(
    support::BlockingPool& pool, fs_utils::RootDir root, HostIdentifier host, Database database,
    std::vector<Host> hosts, std::vector<TaskKind> host_tasks, std::vector<TaskKind> module_tasks,
    std::shared_ptr<StagedTrees> staged = nullptr);

// Commits `transaction` (in which the host state has just been written, or
// an empty one), reconciles the host directories, then stores `manifest`
// under "latest/" and the host key in a transaction of its own. The first
// failure is returned; what was committed before it stays committed.
asio::awaitable<support::ChainResult<void>> record_last_update(
    support::BlockingPool& pool, Transaction transaction, fs_utils::RootDir root,
    HostIdentifier host, Database database, Manifest manifest);

}  // namespace updater_client
