/*
 * Decides which host and module records garbage collection keeps and removes the directories of
 * the rest. The collect functions build ReferencedModules entries, and the mark functions rewrite
 * the host list in place while filling SweepRemovals. After the caller stores the marked records,
 * the sweep functions delete the listed directories and drop each record whose removal went
 * through. Hosts must be marked before modules: a host set to PendingDelete loses its modules and
 * is then skipped by the module pass.
 */
#include "updater_client/src/lib/gc_sweep.hpp"

#include <algorithm>
#include <utility>

#include "fs_utils/src/file_steps.hpp"
#include "support/kill_point.hpp"
#include "updater_client/src/install/install_tree.hpp"

namespace updater_client {

void collect_manifest_versions(ReferencedModules& referenced, const Manifest& manifest) {
  // operator[] creates the entry even when the manifest lists no modules.
  auto& entry = referenced[manifest.host_updates.full.host_version];
  for (const auto& [name, module] : manifest.host_updates.modules)
    entry[name].insert(module.full.module_version);
}

void collect_host_module_versions(ReferencedModules& referenced, const Host& host) {
  auto& entry = referenced[host.host_version.version];
  for (const auto& module : host.modules) {
    // Modules in any other state add nothing to the entry.
    if (module.install_state != InstallState::Installed) continue;
    entry[module.module_version.module.name].insert(module.module_version.version);
  }
}

void mark_host_sweep(std::vector<Host>& hosts, const ReferencedModules& referenced_modules,
                     const HostVersionSet& referenced_hosts, SweepRemovals& removals) {
  for (auto& host : hosts) {
    const auto& version = host.host_version.version;
    if (referenced_hosts.contains(version)) continue;
    // An Installed host with an entry is kept even when unreferenced; a host that is not Installed
    // is marked whatever its entry.
    if (host.install_state == InstallState::Installed && referenced_modules.contains(version))
      continue;
    host.install_state = InstallState::PendingDelete;
    host.modules.clear();
    removals.hosts.push_back(version);
  }
}

void mark_module_sweep(std::vector<Host>& hosts, const ReferencedModules& referenced_modules,
                       SweepRemovals& removals) {
  for (auto& host : hosts) {
    if (host.install_state != InstallState::Installed) continue;
    auto entry = referenced_modules.find(host.host_version.version);
    if (entry == referenced_modules.end()) continue;
    std::vector<Module> kept;
    for (auto& module : host.modules) {
      auto versions = entry->second.find(module.module_version.module.name);
      // Skipped before push_back, so the record is dropped from the list without its directory
      // being listed.
      if (versions == entry->second.end()) continue;
      // Example with entry {core: {3}}: an Installed core 3 is kept as is, while an Installed core
      // 2, or core 3 in another state, is marked and listed.
      if (module.install_state != InstallState::Installed ||
          !versions->second.contains(module.module_version.version)) {
        module.install_state = InstallState::PendingDelete;
        removals.modules.push_back(module.module_version);
      }
      kept.push_back(std::move(module));
    }
    host.modules = std::move(kept);
  }
}

asio::awaitable<std::vector<Host>> sweep_host_dirs(support::BlockingPool& pool,
                                                   fs_utils::RootDir root, std::vector<Host> hosts,
                                                   std::vector<HostVersionTriple> versions) {
  for (const auto& version : versions) {
    auto removed = co_await remove_host_dirs(pool, root, version);
    // A failed removal or flush leaves the PendingDelete record in the list for a later run.
    if (!removed) continue;
    // The removal is on the disk before the host state that drops the record.
    auto synced = co_await fs_utils::sync_dir(pool, root, "");
    if (!synced) continue;
    UB_KILL_POINT("gc_host_removed");
    // Only the first PendingDelete record of that version is erased.
    auto gone = std::find_if(hosts.begin(), hosts.end(), [&](const Host& host) {
      return host.host_version.version == version &&
             host.install_state == InstallState::PendingDelete;
    });
    if (gone != hosts.end()) hosts.erase(gone);
  }
  co_return hosts;
}

asio::awaitable<std::vector<Host>> sweep_module_dirs(support::BlockingPool& pool,
                                                     fs_utils::RootDir root,
                                                     std::vector<Host> hosts,
                                                     std::vector<ModuleVersionIdentifier> modules) {
  for (const auto& module : modules) {
    auto removed = co_await remove_module_dirs(pool, root, module);
    if (!removed) continue;
    // As for hosts; a "modules" directory that is not there has nothing to flush.
    if (auto tree = module_path_in_host({}, module, false)) {
      (void)co_await fs_utils::sync_dir(pool, root, tree->parent_path().parent_path().string());
    }
    UB_KILL_POINT("gc_module_removed");
    // break stops after the first host of that version holding the marked record.
    for (auto& host : hosts) {
      if (host.host_version.version != module.module.host_version.version) continue;
      auto gone = std::find_if(host.modules.begin(), host.modules.end(), [&](const Module& m) {
        return m.module_version == module && m.install_state == InstallState::PendingDelete;
      });
      if (gone == host.modules.end()) continue;
      host.modules.erase(gone);
      break;
    }
  }
  co_return hosts;
}

}  // namespace updater_client
