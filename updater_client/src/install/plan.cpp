/*
 * Turns the stored hosts, the update manifest and the options into the ordered install tasks of a
 * run, and decides which of them need a download first. build_update_plan adds a host install when
 * the target host version is not installed, then one module install per module name the manifest
 * covers that the target lacks at its full version. Both kinds prefer a delta whose base is
 * installed unless forced. The remaining helpers check stored packages and, on OSX only, whether a
 * host's app bundle is on disk.
 */
#include "updater_client/src/install/plan.hpp"

#include <sys/stat.h>

#include <set>

#include "fs_utils/src/blocking_ops.hpp"
#include "updater_client/src/install/install_tree.hpp"

namespace updater_client {

namespace fs = std::filesystem;

namespace {

// Host identifier and version must match and the state must be Installed; any other state leaves
// the host needing an install.
const Host* find_target_host(const HostIdentifier& host, const std::vector<Host>& candidates,
                             const HostVersionTriple& target) {
  for (const Host& candidate : candidates) {
    if (candidate.host_version.host == host && candidate.host_version.version == target &&
        candidate.install_state == InstallState::Installed) {
      return &candidate;
    }
  }
  return nullptr;
}

// Compares only the version triple, not the host identifier, against every Installed candidate.
bool installed_at(const std::vector<Host>& candidates, const HostVersionTriple& version) {
  for (const Host& candidate : candidates) {
    if (candidate.host_version.version == version &&
        candidate.install_state == InstallState::Installed) {
      return true;
    }
  }
  return false;
}

// Starts from the full package. Without force_host, the first delta in manifest order whose base
// version is installed wins: deltas from 1.0.7 and 1.0.8 with only 1.0.8 installed pick the
// second. The target is always the full package's version; only from_version, hash and URL follow
// the choice.
TaskKind host_install(const HostIdentifier& host, const HostUpdates& updates,
                      const std::vector<Host>& candidates, const UpdateOptions& options) {
  const HostUpdatePackage* chosen = &updates.full;
  std::optional<HostVersionTriple> from_version;
  if (!options.force_host) {
    for (const HostUpdatePackage& delta : updates.deltas) {
      if (installed_at(candidates, delta.host_version)) {
        chosen = &delta;
        from_version = delta.host_version;
        break;
      }
    }
  }
  return TaskKind{TaskKind::HostInstall{HostTaskIdentifier{
      {host, updates.full.host_version}, from_version, chosen->package_sha256, chosen->url}}};
}

// The module must be Installed, at the target host's own version and at exactly the given module
// version, so an older installed version still gets a task.
bool module_installed_in(const Host& target, const std::string& name,
                         std::uint32_t module_version) {
  for (const Module& module : target.modules) {
    if (module.module_version.module.name == name &&
        module.install_state == InstallState::Installed &&
        module.module_version.module.host_version.version == target.host_version.version &&
        module.module_version.version == module_version) {
      return true;
    }
  }
  return false;
}

// An error during the check counts as not a directory.
bool is_directory_at(const fs_utils::RootDir& root, const fs::path& path) {
  auto is_dir = fs_utils::is_directory(root, path.string());
  return is_dir && *is_dir;
}

}  // namespace

std::vector<TaskKind> build_update_plan(const HostIdentifier& host,
                                        const std::vector<Host>& candidates,
                                        const Manifest& manifest, const UpdateOptions& options) {
  const HostUpdates& updates = manifest.host_updates;
  const Host* target = find_target_host(host, candidates, updates.full.host_version);

  std::vector<TaskKind> plan;
  if (target == nullptr) plan.push_back(host_install(host, updates, candidates, options));

  // The set merges the required names with the modules of every Installed host that are not
  // PendingDelete. It drops duplicates and puts module tasks in name order after any host task.
  std::set<std::string> names(updates.required_modules.begin(), updates.required_modules.end());
  for (const Host& candidate : candidates) {
    if (candidate.install_state != InstallState::Installed) continue;
    for (const Module& module : candidate.modules) {
      if (module.install_state != InstallState::PendingDelete) {
        names.insert(module.module_version.module.name);
      }
    }
  }

  const HostVersionIdentifier target_version{host, updates.full.host_version};
  for (const std::string& name : names) {
    const auto entry = updates.modules.find(name);
    // A name with no manifest entry gets no task, even when it is required.
    if (entry == updates.modules.end()) continue;
    const std::uint32_t module_version = entry->second.full.module_version;
    if (target != nullptr && module_installed_in(*target, name, module_version)) continue;
    // The entry was found just above, so choose_module_package returns a value here.
    auto chosen = choose_module_package(manifest, name, candidates, !module_forced(options, name));
    // Every module task targets the full host version and the full module version; a chosen delta
    // only sets from_version, hash and URL.
    plan.push_back(TaskKind{
        TaskKind::ModuleInstall{ModuleTaskIdentifier{{{target_version, name}, module_version},
                                                     chosen->from_version,
                                                     chosen->package.package_sha256,
                                                     chosen->package.url}}});
  }
  return plan;
}

std::optional<ChosenModulePackage> choose_module_package(const Manifest& manifest,
                                                         std::string_view name,
                                                         const std::vector<Host>& candidates,
                                                         bool allow_delta) {
  const auto entry = manifest.host_updates.modules.find(std::string(name));
  if (entry == manifest.host_updates.modules.end()) return std::nullopt;
  const ModuleUpdates& updates = entry->second;
  // Takes the first delta in manifest order whose base module version is Installed under a
  // candidate at the delta's host version. The candidate host's own state is not checked.
  if (allow_delta) {
    for (const ModuleUpdatePackage& delta : updates.deltas) {
      for (const Host& candidate : candidates) {
        if (candidate.host_version.version != delta.host_version) continue;
        for (const Module& module : candidate.modules) {
          if (module.module_version.version == delta.module_version &&
              module.install_state == InstallState::Installed &&
              module.module_version.module.name == name) {
            return ChosenModulePackage{
                delta, ModuleHostVersionPair{delta.host_version, delta.module_version}};
          }
        }
      }
    }
  }
  return ChosenModulePackage{updates.full, std::nullopt};
}

bool module_forced(const UpdateOptions& options, const std::string& name) {
  return options.is_module_forced(name);
}

std::optional<TaskKind> derive_download_task(const UpdateOptions& options,
                                             const fs_utils::RootDir& root, const TaskKind& task) {
  if (const auto* host = task.get_if<TaskKind::HostInstall>()) {
    // A forced install downloads again even when the package is stored, and the download task
    // carries the same identifier.
    if (options.force_host || package_missing(root, host->id.package_sha256)) {
      return TaskKind{TaskKind::HostDownload{host->id}};
    }
  } else if (const auto* module = task.get_if<TaskKind::ModuleInstall>()) {
    if (module_forced(options, module->id.version.module.name) ||
        package_missing(root, module->id.package_sha256)) {
      return TaskKind{TaskKind::ModuleDownload{module->id}};
    }
  }
  return std::nullopt;
}

bool package_missing(const fs_utils::RootDir& root, std::string_view package_sha256) {
  // Any failure to open counts as missing: an invalid hash, an absent file, or something that is
  // not a regular file.
  return !open_stored_package(root, package_sha256);
}

bool host_tree_present(const fs_utils::RootDir& root, const Host& host) {
  // Only OSX hosts are checked; any other host counts as present without touching the disk.
  if (host.host_version.host.platform != Platform::OSX) return true;
  if (!host.distro_manifest || host.distro_manifest->files.empty()) return false;
  for (const auto& [file, entry] : host.distro_manifest->files) {
    const std::string_view path = file;
    const std::string_view component = path.substr(0, path.find('/'));
    // The first entry whose first component ends in ".app" decides. For host 1.0.9,
    // "Editor.app/Contents/Info.plist" checks whether "app-1.0.9/Editor.app" is a directory, and a
    // manifest with no such entry counts as absent.
    if (component.size() < 4 || !component.ends_with(".app")) continue;
    // A component that could not be a file name is never present.
    if (!is_path_component(component)) return false;
    return is_directory_at(root, host_dir_path({}, host.host_version.version) / component);
  }
  return false;
}

}  // namespace updater_client
