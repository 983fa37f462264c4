/*
 * Tests the garbage-collection steps for the install root: collecting the referenced host and
 * module versions, marking unreferenced records, and deleting their directories. Manifests add
 * only the versions of their full packages, and hosts add the versions of their Installed modules.
 * mark_host_sweep and mark_module_sweep then set unreferenced records to PendingDelete and list
 * them in SweepRemovals. The sweep_* operations, run to completion by run_to_end on the pool,
 * remove the directories and drop each record whose removal succeeded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/lib/gc_sweep.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::make_host;
using testing::make_module;
using IS = InstallState;

// Builds a manifest whose module "m" has a full package at module_version and one delta at
// module_version + 100, so a test can tell which of the two the collector reads; for 7 the delta
// is 107.
Manifest manifest_with(HostVersionTriple host, std::uint32_t module_version) {
  Manifest manifest;
  manifest.host_updates.full.host_version = host;
  ModuleUpdates module;
  module.full.host_version = host;
  module.full.module_version = module_version;
  ModuleUpdatePackage delta = module.full;
  delta.module_version = module_version + 100;
  module.deltas.push_back(delta);
  manifest.host_updates.modules.emplace("m", module);
  return manifest;
}

TEST(GcReferences, ManifestAddsFullPackagesOnly) {
  ReferencedModules referenced;
  collect_manifest_versions(referenced, manifest_with({1, 0, 7}, 7));
  ASSERT_EQ(referenced.size(), 1u);
  EXPECT_EQ(referenced.at({1, 0, 7}).at("m"), (ModuleVersionSet{7}));

  // Host modules add their versions beside the manifest's: "m" 6 joins the 7 already there, while
  // the PendingDelete "o" adds no name at all.
  Host host = make_host({1, 0, 7}, IS::Installed);
  host.modules = {make_module(host, "m", 6, IS::Installed),
                  make_module(host, "n", 2, IS::Installed),
                  make_module(host, "o", 3, IS::PendingDelete)};
  collect_host_module_versions(referenced, host);
  EXPECT_EQ(referenced.at({1, 0, 7}).at("m"), (ModuleVersionSet{6, 7}));
  EXPECT_EQ(referenced.at({1, 0, 7}).at("n"), (ModuleVersionSet{2}));
  EXPECT_FALSE(referenced.at({1, 0, 7}).contains("o"));

  // A host without modules still makes an (empty) entry.
  collect_host_module_versions(referenced, make_host({2, 0, 0}, IS::PendingInstall));
  EXPECT_TRUE(referenced.at({2, 0, 0}).empty());
}

TEST(GcMark, HostsAndModules) {
  Host kept = make_host({1, 0, 7}, IS::Installed);
  kept.modules = {
      make_module(kept, "m", 6, IS::Installed), make_module(kept, "m", 7, IS::Installed),
      make_module(kept, "m", 7, IS::PendingInstall), make_module(kept, "n", 1, IS::Installed)};
  Host installed_with_entry = make_host({1, 0, 5}, IS::Installed);
  Host pending = make_host({1, 0, 9}, IS::PendingInstall);
  Host unreferenced = make_host({1, 0, 1}, IS::Installed);
  unreferenced.modules = {make_module(unreferenced, "m", 1, IS::Installed)};
  Host referenced_pending = make_host({1, 0, 8}, IS::PendingDelete);
  std::vector<Host> hosts = {kept, installed_with_entry, pending, unreferenced, referenced_pending};

  // Of the five hosts, 1.0.7 and 1.0.5 are Installed with an entry, 1.0.9 has an entry but is
  // PendingInstall, 1.0.1 is Installed with no entry, and 1.0.8 has no entry but is in
  // referenced_hosts.
  ReferencedModules modules;
  modules[{1, 0, 7}]["m"] = {7};
  modules[{1, 0, 5}];
  modules[{1, 0, 9}];  // an entry does not keep a host that is not Installed
  HostVersionSet referenced_hosts = {{1, 0, 7}, {1, 0, 8}};
  SweepRemovals removals;
  mark_host_sweep(hosts, modules, referenced_hosts, removals);
  mark_module_sweep(hosts, modules, removals);

  // Only 1.0.9 and 1.0.1 are listed, in the order of hosts; 1.0.8 is kept by referenced_hosts and
  // stays PendingDelete without being listed again.
  EXPECT_EQ(removals.hosts, (std::vector<HostVersionTriple>{{1, 0, 9}, {1, 0, 1}}));
  // For 1.0.7 the entry keeps only "m" 7, so the Installed 6 and the PendingInstall copy of 7 are
  // both removed, while the Installed 7 stays untouched.
  EXPECT_EQ(removals.modules, (std::vector<ModuleVersionIdentifier>{
                                  kept.modules[0].module_version, kept.modules[2].module_version}));
  ASSERT_EQ(hosts.size(), 5u);
  // "n" is not named by the entry: its record leaves, nothing is removed.
  ASSERT_EQ(hosts[0].modules.size(), 3u);
  EXPECT_EQ(hosts[0].modules[0].install_state, IS::PendingDelete);
  EXPECT_EQ(hosts[0].modules[1], kept.modules[1]);
  EXPECT_EQ(hosts[0].modules[2].install_state, IS::PendingDelete);
  EXPECT_EQ(hosts[1], installed_with_entry);
  EXPECT_EQ(hosts[2].install_state, IS::PendingDelete);
  EXPECT_EQ(hosts[3].install_state, IS::PendingDelete);
  // A host marked for removal also loses its module records, and its "m" 1 does not appear in
  // removals.modules.
  EXPECT_TRUE(hosts[3].modules.empty());
  EXPECT_EQ(hosts[4], referenced_pending);
}

class GcSweepDirs : public testing::InstallRoot {};

TEST_F(GcSweepDirs, FailedRemovalKeepsPendingDeleteRecord) {
  Host gone = make_host({1, 0, 1}, IS::PendingDelete);
  Host stuck = make_host({1, 0, 2}, IS::PendingDelete);
  fs::create_directories(host_dir_path(root(), {1, 0, 1}) / "bin");
  fs::create_directories(installing_dir_path(root(), {1, 0, 1}));
  // Host 1.0.2's path is a plain file, so removing its directory fails and its record must
  // survive, while 1.0.1's host and installing directories both go.
  std::ofstream(host_dir_path(root(), {1, 0, 2})) << "not a directory";
  std::vector<Host> hosts = {gone, stuck};
  hosts = testing::run_to_end(sweep_host_dirs(pool(), root_dir(), hosts, {{1, 0, 1}, {1, 0, 2}}));
  EXPECT_EQ(hosts, (std::vector<Host>{stuck}));
  // Directories are listed with a trailing slash, so the one surviving entry is the plain file.
  EXPECT_EQ(testing::listing(root()), (std::set<std::string>{"app-1.0.2"}));
}

TEST_F(GcSweepDirs, ModuleDirsOfBothTrees) {
  Host host = make_host({1, 0, 7}, IS::Installed);
  host.modules = {make_module(host, "m", 6, IS::PendingDelete),
                  make_module(host, "a/b", 1, IS::PendingDelete)};
  fs::create_directories(host_dir_path(root(), {1, 0, 7}) / "modules" / "m-6" / "m");
  fs::create_directories(installing_dir_path(root(), {1, 0, 7}) / "modules" / "m-6" / "m");
  std::vector<Host> hosts = {host};
  // Only the m-6 directories are removed, from both the host tree and the installing tree; their
  // parent modules directories stay.
  hosts = testing::run_to_end(sweep_module_dirs(
      pool(), root_dir(), hosts, {host.modules[0].module_version, host.modules[1].module_version}));
  ASSERT_EQ(hosts.size(), 1u);
  // The invalid name is refused, so its record stays PendingDelete.
  EXPECT_EQ(hosts[0].modules, (std::vector<Module>{host.modules[1]}));
  EXPECT_EQ(testing::listing(root()),
            (std::set<std::string>{"app-1.0.7/", "app-1.0.7/modules/", ".app-1.0.7.installing/",
                                   ".app-1.0.7.installing/modules/"}));
}

}  // namespace
}  // namespace updater_client
