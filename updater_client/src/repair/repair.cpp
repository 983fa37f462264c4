/*
 * Repairs the current install by checking it against the package manifests recorded with it, then
 * updating. perform_repair gets the current host and module versions and loads the stored hosts.
 * mark_damaged_installs then verifies trees on the blocking pool and sets failing records to
 * PendingInstall. perform_repair writes those records back and hands over to perform_update.
 * repair runs this inside run_operation under the context's label.
 */
#include "updater_client/src/repair/repair.hpp"

#include <fcntl.h>

#include <optional>
#include <utility>

#include "delta_update/src/verify/verify.hpp"
#include "support/os/beneath.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/query/installed_versions.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace {

using support::ErrorChain;

support::unexpected<ErrorChain> inconsistent(std::string_view message) {
  return support::fail(
      ErrorChain::from(UpdaterError::inconsistent_installer_state(std::string(message))));
}

// Run on the blocking pool, which holds its own copy of the manifest.
// A tree that cannot be opened below the root without following a link
// fails as a whole.
bool tree_fails(const fs_utils::RootDir& root, const std::filesystem::path& tree,
                const delta_update::Manifest& manifest) {
  // The tree is opened relative to the root descriptor. Any failure to open it counts as damage
  // rather than as an error of the repair.
  auto dir = support::os::open_beneath(root.fd(), tree.string(), O_RDONLY | O_DIRECTORY);
  if (!dir) return true;
  // verify reads the tree through the opened descriptor's path, so it checks exactly the directory
  // opened beneath the root.
  return delta_update::verify(descriptor_path(dir->get()), manifest).failed;
}

Host* find_installed_host(std::vector<Host>& hosts, const HostVersionIdentifier& version) {
  for (Host& host : hosts) {
    // Both the full version identifier and the Installed state must match; a record of the same
    // version in another state is ignored.
    if (host.host_version == version && host.install_state == InstallState::Installed) return &host;
  }
  return nullptr;
}

Module* find_installed_module(Host& host, const std::string& name, std::uint32_t version) {
  for (Module& module : host.modules) {
    // Name and version must both match exactly, so a current module x at 3 is not found through an
    // Installed record of x at 2.
    if (module.module_version.module.name == name && module.module_version.version == version &&
        module.install_state == InstallState::Installed) {
      return &module;
    }
  }
  return nullptr;
}

}  // namespace

asio::awaitable<support::ChainResult<std::vector<Host>>> mark_damaged_installs(
    support::BlockingPool& pool, fs_utils::RootDir root, HostVersionIdentifier current_host,
    std::map<std::string, std::uint32_t> current_modules, std::vector<Host> hosts) {
  // Points into `hosts`, which keeps its size from here on.
  Host* host = find_installed_host(hosts, current_host);
  // Without an Installed record for the current host there is nothing to verify against. This is
  // answered as InconsistentInstallerState, not as damage.
  if (host == nullptr) co_return inconsistent(kNoCurrentHostRecord);
  if (!host->distro_manifest) co_return inconsistent(kNoCurrentHostDistroManifest);

  // Built on an empty root, the path is relative, which is the form open_beneath resolves from the
  // root descriptor.
  const std::filesystem::path host_dir = host_dir_path({}, current_host.version);
  auto host_fails =
      co_await support::run_blocking(pool, tree_fails, root, host_dir, *host->distro_manifest);
  if (!host_fails) co_return support::fail(ErrorChain::from(std::move(host_fails.error())));
  if (*host_fails) {
    // The whole host is installed again, its modules with it.
    host->install_state = InstallState::PendingInstall;
    // Only Installed modules change state; records in other states stay as they are, and
    // current_modules is not consulted.
    for (Module& module : host->modules) {
      if (module.install_state == InstallState::Installed) {
        module.install_state = InstallState::PendingInstall;
      }
    }
    co_return std::move(hosts);
  }

  // Each current module is checked separately and a damaged one is marked alone. The first missing
  // record or manifest stops the whole check with an error.
  for (const auto& [name, version] : current_modules) {
    Module* module = find_installed_module(*host, name, version);
    if (module == nullptr) co_return inconsistent(kNoCurrentModuleRecord);
    if (!module->distro_manifest) co_return inconsistent(kNoCurrentModuleDistroManifest);
    auto dir = module_dir_path(host_dir, module->module_version);
    if (!dir) co_return support::fail(ErrorChain::from(std::move(dir.error())));
    auto module_fails = co_await support::run_blocking(pool, tree_fails, root, std::move(*dir),
                                                       *module->distro_manifest);
    if (!module_fails) co_return support::fail(ErrorChain::from(std::move(module_fails.error())));
    if (*module_fails) module->install_state = InstallState::PendingInstall;
  }
  co_return std::move(hosts);
}

asio::awaitable<support::ChainResult<UpdaterResponse::ManifestInfo>> perform_repair(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, UpdateOptions options,
    UpdateRunContext context, std::filesystem::path current_exe) {
  const SharedSettings settings = context.settings;
  auto versions = co_await query_installed_versions(pool, database, root, settings, context.slots);
  if (!versions) co_return support::fail(std::move(versions.error()));

  // Read after query_installed_versions, so these records already reflect its reconciliation.
  auto stored = get_hosts(database, settings->host);
  if (!stored) co_return support::fail(std::move(stored.error()));
  // Named first: GCC 12 may destroy a braced temporary inside a co_await
  // expression twice.
  HostVersionIdentifier current{settings->host, versions->current_host};
  std::vector<Host> hosts = std::move(*stored).value_or(std::vector<Host>());
  auto marked = co_await mark_damaged_installs(
      pool, root, std::move(current), std::move(versions->current_modules), std::move(hosts));
  if (!marked) co_return support::fail(std::move(marked.error()));
  // Stored even when the update below fails, so a later update installs
  // what is marked.
  auto written = put_hosts(database, settings->host, *marked);
  if (!written) co_return support::fail(std::move(written.error()));

  // perform_update reads the hosts back from the database, so it plans from the marks just stored.
  co_return co_await perform_update(pool, std::move(database), std::move(root), std::move(options),
                                    std::move(context), settings->host.arch,
                                    std::move(current_exe));
}

asio::awaitable<void> repair(support::BlockingPool& pool, UpdateRunContext context,
                             UpdateOptions options) {
  Operation operation =
      run_context_operation(context, ErrorAnswer::Extract, ConnectionRelease::BeforeAnswer);
  OperationBody body = [pool = &pool, context, options](Database database, fs_utils::RootDir root) {
    return answer_with(perform_repair(*pool, std::move(database), std::move(root), options, context,
                                      running_executable_path()));
  };
  co_await run_operation(std::move(operation), std::move(body));
}

}  // namespace updater_client
