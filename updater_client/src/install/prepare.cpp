/*
 * Runs the two steps that bracket an update run's concurrent phase. prepare_installs first rejects
 * bad module names and reconciles the host directories. It then resets or adds a PendingInstall
 * record for each host target and then each module target, clearing their leftover directories,
 * and writes the host state. Only after that does it create each host's staging directory and
 * fsync the root. record_last_update commits the caller's transaction, reconciles again so that
 * staged trees are published, and stores the manifest in a transaction of its own. Kill points
 * mark each step at which a crash is exercised.
 */
#include "updater_client/src/install/prepare.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "fs_utils/src/file_steps.hpp"
#include "support/broken_invariant.hpp"
#include "support/kill_point.hpp"
#include "support/os/beneath.hpp"
#include "support/os/file_io.hpp"
#include "support/os/os.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/install/plan.hpp"
#include "updater_client/src/install/reconcile.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::chained;
using support::ErrorChain;

namespace {

// Unwraps a HostInstall task's identifier. Any other kind goes to broken_invariant instead of
// returning, so the reference is never taken from a null pointer.
const HostTaskIdentifier& host_task_id(const TaskKind& task) {
  const auto* install = task.get_if<TaskKind::HostInstall>();
  if (install == nullptr)
    support::broken_invariant("invariant: host install task isn't a host install task");
  return install->id;
}

const ModuleTaskIdentifier& module_task_id(const TaskKind& task) {
  const auto* install = task.get_if<TaskKind::ModuleInstall>();
  if (install == nullptr) {
    support::broken_invariant("invariant: module install task isn't a module install task");
  }
  return install->id;
}

// Ends prepare_installs before its own put_hosts, so the records changed in memory by earlier
// targets are not written by that call.
support::unexpected<ErrorChain> already_installed() {
  return support::fail(
      ErrorChain::from(UpdaterError::inconsistent_installer_state(std::string(kAlreadyInstalled))));
}

// A linear search on the full host version identifier. The pointer is into `hosts` and is valid
// only until the vector grows; prepare_installs finishes with it before any push_back.
Host* find_host(std::vector<Host>& hosts, const HostVersionIdentifier& version) {
  for (Host& record : hosts) {
    if (record.host_version == version) return &record;
  }
  return nullptr;
}

// The same search over one host's modules. The pointer is invalidated when that host's `modules`
// grows.
Module* find_module(Host& host, const ModuleVersionIdentifier& version) {
  for (Module& record : host.modules) {
    if (record.module_version == version) return &record;
  }
  return nullptr;
}

// The staging directory of a host target, made below the root and kept
// open, empty but for its marker, with the marker's directory entry on disk.
support::Result<StagedTree, support::IoError> create_staging(const fs_utils::RootDir& root,
                                                             HostVersionTriple version) {
  const std::string path = installing_dir_name(version);
  auto dir = fs_utils::open_dir_all(root, path);
  if (!dir) return support::fail(std::move(dir.error()));
  // O_NOFOLLOW refuses a link at the marker name instead of writing through it. O_TRUNC empties a
  // marker that an earlier attempt left.
  auto marker = support::os::open_at(dir->get(), std::string(kStagingMarkerName).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!marker) return support::fail(root.at(path, std::move(marker.error())));
  // The marker's data is fsynced and its close is checked before the directory fsync, so the entry
  // that reaches disk names a complete file.
  if (auto synced = support::os::fsync_fd(marker->get()); !synced) {
    return support::fail(std::move(synced.error()));
  }
  if (auto closed = support::os::close_checked(std::move(*marker)); !closed) {
    return support::fail(std::move(closed.error()));
  }
  if (auto synced = support::os::fsync_fd(dir->get()); !synced) {
    return support::fail(std::move(synced.error()));
  }
  // The device and inode are read from the open descriptor, not the path, so they describe the
  // directory that was actually opened.
  struct stat st {};
  if (support::os::os().fstat(dir->get(), &st) != 0)
    return support::fail(support::IoError::last_os_error());
  return StagedTree{version, std::make_shared<const support::os::UniqueFd>(std::move(*dir)),
                    st.st_dev, st.st_ino};
}

}  // namespace

asio::awaitable<support::ChainResult<std::vector<Host>>> prepare_installs(
    support::BlockingPool& pool, fs_utils::RootDir root, HostIdentifier host, Database database,
    std::vector<Host> hosts, std::vector<TaskKind> host_tasks, std::vector<TaskKind> module_tasks,
    std::shared_ptr<StagedTrees> staged) {
  // Module names become directory names: refuse a bad one before anything
  // is touched.
  for (const TaskKind& task : module_tasks) {
    const std::string& name = module_task_id(task).version.module.name;
    if (!is_valid_module_name(name)) co_return chained(invalid_module_name(name));
  }

  // Trees staged by an earlier run are published or removed before any target's directories are
  // deleted below.
  auto reconciled = co_await reconcile_host_dirs(pool, root, host, database);
  if (!reconciled) co_return support::fail(std::move(reconciled.error()));
  UB_KILL_POINT("prepare_reconciled");

  for (const TaskKind& task : host_tasks) {
    const HostTaskIdentifier& id = host_task_id(task);
    const HostVersionTriple version = id.version.version;
    if (Host* record = find_host(hosts, id.version)) {
      // A host recorded Installed whose tree is gone is prepared again.
      if (record->install_state == InstallState::Installed && host_tree_present(root, *record)) {
        co_return already_installed();
      }
      auto removed = co_await remove_host_dirs(pool, root, version);
      if (!removed) co_return chained(std::move(removed.error()));
      record->install_state = InstallState::PendingInstall;
      record->staging_complete = false;
      record->modules.clear();
    } else {
      // Any staging directory already at this version's name is removed before the new record is
      // added.
      auto removed =
          co_await fs_utils::remove_dir_all_async(pool, root, installing_dir_name(version));
      if (!removed) co_return chained(std::move(removed.error()));
      Host added;
      added.host_version = id.version;
      added.install_state = InstallState::PendingInstall;
      hosts.push_back(std::move(added));
    }
  }
  UB_KILL_POINT("prepare_hosts");

  for (const TaskKind& task : module_tasks) {
    const ModuleTaskIdentifier& id = module_task_id(task);
    // The owning host may be one that the host loop above has just added. A module whose host is
    // in neither place fails the call.
    Host* record = find_host(hosts, id.version.module.host_version);
    if (record == nullptr) {
      co_return support::fail(ErrorChain::msg(std::string(kModuleForUnknownHost)));
    }
    if (Module* module = find_module(*record, id.version)) {
      if (module->install_state == InstallState::Installed) co_return already_installed();
      auto removed = co_await remove_module_dirs(pool, root, id.version);
      if (!removed) co_return chained(std::move(removed.error()));
      module->install_state = InstallState::PendingInstall;
    } else {
      record->modules.push_back(Module{id.version, std::nullopt, InstallState::PendingInstall});
    }
  }
  UB_KILL_POINT("prepare_modules");

  // Records are written before any staging directory is created, so in this call a staging
  // directory never exists ahead of its PendingInstall record.
  if (auto written = put_hosts(database, host, hosts); !written) {
    co_return support::fail(std::move(written.error()));
  }
  UB_KILL_POINT("prepare_recorded");

  StagedTrees made;
  for (const TaskKind& task : host_tasks) {
    auto tree = co_await support::run_blocking(pool, &create_staging, root,
                                               host_task_id(task).version.version);
    if (!tree) co_return chained(std::move(tree.error()));
    made.push_back(std::move(*tree));
    UB_KILL_POINT("prepare_staged");
  }
  // `staged` is replaced only once every staging directory exists. An earlier failure returns
  // first and leaves it untouched.
  if (staged) *staged = std::move(made);
  // The root's fsync makes the new staging directory entries durable before the prepared state is
  // returned.
  auto synced = co_await fs_utils::sync_dir(pool, root, "");
  if (!synced) co_return support::fail(std::move(synced.error()));
  UB_KILL_POINT("prepare_synced");
  co_return hosts;
}

asio::awaitable<support::ChainResult<void>> record_last_update(
    support::BlockingPool& pool, Transaction transaction, fs_utils::RootDir root,
    HostIdentifier host, Database database, Manifest manifest) {
  // The commit comes first because reconcile_host_dirs reads the host state from the database, not
  // from the caller.
  if (auto committed = commit_transaction(transaction); !committed) co_return committed;
  auto reconciled = co_await reconcile_host_dirs(pool, root, host, database);
  if (!reconciled) co_return support::fail(std::move(reconciled.error()));

  auto stored = begin_transaction(database);
  if (!stored) co_return support::fail(std::move(stored.error()));
  if (auto put = put_manifest(database, latest_manifest_key(host_key(host)), manifest); !put) {
    co_return put;
  }
  co_return commit_transaction(*stored);
}

}  // namespace updater_client
