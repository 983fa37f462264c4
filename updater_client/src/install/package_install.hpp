#pragma once

// Package installs: one downloaded package (download/<sha256>) applied to
// build a new tree. A host goes into its staging directory; a module into
// its module directory, inside the host's staging directory when the host is
// installed in the same run. A delta reads its old tree from the published
// base host version; a full package is applied against an empty directory
// made in download/incoming and removed when the task ends. Every tree and
// the package are opened below the root without following a link, and
// package application is given the new tree's descriptor. The new tree is
// flushed to disk before the task reports Complete, since the run records it
// complete right after. One InstallMetrics record per task.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "delta_update/src/lib/manifest.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/install/download.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/task_kind.hpp"

namespace updater_client {

// The manifests of the packages a run has applied, by package SHA-256, so
// that the run records them without reading its packages again.
class AppliedManifests {
 public:
  void keep(std::string package_sha256, delta_update::SharedManifest manifest);
  // Absent for a package this run has not applied.
  delta_update::SharedManifest find(const std::string& package_sha256) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, delta_update::SharedManifest>> manifests_;
};

// What every install of a run shares.
struct InstallContext {
  fs_utils::RootDir root;
  // The run's staging trees, open since the install preparation.
  std::shared_ptr<const StagedTrees> staged = std::make_shared<const StagedTrees>();
  std::string update_id;
  Arch arch_from = Arch::X86;
  // Where each install leaves its package's manifest; none: nowhere.
  std::shared_ptr<AppliedManifests> applied_manifests{};
};

// Package application and the file steps run on `pool`, which must outlive
// the task; `responder` is called from its threads too. Answers: Working 0,
// Working 10, apply's own Working reports, Complete 100, then InstallMetrics;
// on failure, last, Failed. A package error of a host install fails as
// Patch; every other failure, a module's package error included, as Other.
asio::awaitable<support::ChainResult<void>> install_host_package(support::BlockingPool& pool,
                                                                 HostTaskIdentifier task,
                                                                 Responder responder,
                                                                 InstallContext context);
asio::awaitable<support::ChainResult<void>> install_module_package(support::BlockingPool& pool,
                                                                   ModuleTaskIdentifier task,
                                                                   Responder responder,
                                                                   InstallContext context,
                                                                   bool host_installed_in_run);
// One of the two by the task's kind (`host_installed_in_run` is read for a
// module only); a download task here is a broken invariant.
asio::awaitable<support::ChainResult<void>> install_package(support::BlockingPool& pool,
                                                            TaskKind task, Responder responder,
                                                            InstallContext context,
                                                            bool host_installed_in_run);

}  // namespace updater_client
