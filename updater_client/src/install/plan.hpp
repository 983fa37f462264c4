#pragma once

// The update plan: from the install records of the host line and the update
// manifest, the installs that bring the newest host version and its modules
// onto disk, each from a full package or from a delta against something
// installed; and the downloads those installs need. Plain functions: they
// only look at the file system.

#include <filesystem>

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "fs_utils/src/root_dir.hpp"

#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/task_kind.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

// `host` is the host line of this install; `candidates` the stored host
// records whose tree is present (host_tree_present), in stored order. The
// HostInstall comes first when there is one, then the ModuleInstall tasks.
std::vector<TaskKind> build_update_plan(const HostIdentifier& host,
                                        const std::vector<Host>& candidates,
                                        const Manifest& manifest, const UpdateOptions& options);

struct ChosenModulePackage {
  ModuleUpdatePackage package;
  // The base of a delta; absent for the full package.
  std::optional<ModuleHostVersionPair> from_version;
};

// The first delta (manifest order) whose base module version is Installed
// in a candidate at the delta's host version, else the full package; none
// when the manifest does not describe the module.
std::optional<ChosenModulePackage> choose_module_package(const Manifest& manifest,
                                                         std::string_view name,
                                                         const std::vector<Host>& candidates,
                                                         bool allow_delta);

bool module_forced(const UpdateOptions& options, const std::string& name);

// The download that must run before an install task (a copy of its
// identifier), or none: forced packages are always downloaded again, others
// when their file is missing. Download tasks give none.
std::optional<TaskKind> derive_download_task(const UpdateOptions& options,
                                             const fs_utils::RootDir& root, const TaskKind& task);

// No regular file at root/"download"/<sha256>, reached without following a
// link: a link, a FIFO or a directory there counts as missing too (the
// download replaces it). A text that is not a valid package hash names no
// file, so its package always counts as missing.
bool package_missing(const fs_utils::RootDir& root, std::string_view package_sha256);

// Whether a host's tree is really on disk: always on platforms other than
// OSX; on OSX, the first top-level "*.app" entry of its distro manifest must
// be a directory in the host's published tree (a link there is not).
bool host_tree_present(const fs_utils::RootDir& root, const Host& host);

}  // namespace updater_client
