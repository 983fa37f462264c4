#pragma once

// Which host and module versions garbage collection keeps, and the sweep of
// the rest. A sweep runs in two halves: marking, which changes only the
// records and says which directories to remove, and removal. The marked
// records are stored before any directory goes, so a run cut short never
// leaves an Installed record naming a half-removed tree.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/install/reconcile.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

using ModuleVersionSet = std::unordered_set<std::uint32_t>;
// Per host version, the module versions kept by name. An entry, even an
// empty one, decides which module records of its host version survive.
using ReferencedModules =
    std::unordered_map<HostVersionTriple, std::unordered_map<std::string, ModuleVersionSet>,
                       HostVersionTripleHash>;

// The entry of the manifest's full host version, with each module's full
// package version added; delta packages are not looked at.
void collect_manifest_versions(ReferencedModules& referenced, const Manifest& manifest);
// The entry of the host's version, with its Installed modules added.
void collect_host_module_versions(ReferencedModules& referenced, const Host& host);

// The directories a marked sweep is to remove.
struct SweepRemovals {
  std::vector<HostVersionTriple> hosts;
  std::vector<ModuleVersionIdentifier> modules;
  bool empty() const { return hosts.empty() && modules.empty(); }
};

// Sets every host that is neither referenced nor Installed with an entry to
// PendingDelete without modules, and lists it for removal.
void mark_host_sweep(std::vector<Host>& hosts, const ReferencedModules& referenced_modules,
                     const HostVersionSet& referenced_hosts, SweepRemovals& removals);
// On each Installed host with an entry: drops the module records whose name
// the entry lacks (their directories stay), keeps the Installed ones at a
// kept version, and sets the others to PendingDelete and lists them.
void mark_module_sweep(std::vector<Host>& hosts, const ReferencedModules& referenced_modules,
                       SweepRemovals& removals);

// Remove the listed directories and return `hosts` without the record of
// each one whose directories are gone and whose parent directory is fsynced
// (a power cut must not bring back a tree whose record is gone); a record
// stays PendingDelete when a removal (or, for a host, the fsync of the root)
// fails. Neither fails.
asio::awaitable<std::vector<Host>> sweep_host_dirs(support::BlockingPool& pool,
                                                   fs_utils::RootDir root, std::vector<Host> hosts,
                                                   std::vector<HostVersionTriple> versions);
asio::awaitable<std::vector<Host>> sweep_module_dirs(support::BlockingPool& pool,
                                                     fs_utils::RootDir root,
                                                     std::vector<Host> hosts,
                                                     std::vector<ModuleVersionIdentifier> modules);

}  // namespace updater_client
