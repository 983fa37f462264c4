#pragma once

// install_module: installs one named module for the installed host, on
// demand, outside a full update: one ModuleInstall task built from the
// running manifest (or the last successful update's) and handed to the task
// executor, which downloads, applies and records it.

#include <string>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/query/update_run.hpp"
#include "updater_client/src/requests.hpp"

namespace updater_client {

// Every step on the operation's open connection, up to but not including
// its final answer. A module already among the current modules, at any
// version, is left alone; a module the chosen manifest does not describe
// fails with UpdaterError NoSuchModule. `name` has been checked to be one
// path component.
asio::awaitable<support::ChainResult<void>> perform_module_install(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, UpdateOptions options,
    UpdateRunContext context, std::string name);

// The operation: refuses a name that is not one path component before
// anything is opened, else opens the database exclusively as
// "install_module(" + name + ")", releases it just before answering Ok, or
// Error with the UpdaterError the failure holds (else Other carrying it).
asio::awaitable<void> install_module(support::BlockingPool& pool, UpdateRunContext context,
                                     UpdateOptions options, std::string name);

}  // namespace updater_client
