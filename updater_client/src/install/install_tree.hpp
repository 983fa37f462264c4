#pragma once

// The names of the install tree under the install root, the pure path
// operations that join them, and the removal of one host version's or one
// module version's directories.
//
//   installer.db                           the state database
//   app-1.0.9/                             published tree of host 1.0.9
//   .app-1.0.9.installing/                 its staging tree during an install
//   <host dir>/.__quillar_updater_host_install_staging   until recorded Installed
//   <host dir>/modules/NAME-MV/NAME/       tree of module NAME at version MV
//   download/<sha256>                      a downloaded package
//   download/incoming/                     downloads in progress
//
// Module names and package hashes come from the update service or from
// stored records; they become paths only after the checks below. The path
// operations join onto any base: given the empty path they yield the path
// relative to the root that the file steps take (fs_utils::RootDir).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_client {

inline constexpr std::string_view kDatabaseFileName = "installer.db";
inline constexpr std::string_view kStagingMarkerName = ".__quillar_updater_host_install_staging";
inline constexpr std::string_view kModulesDirName = "modules";
inline constexpr std::string_view kDownloadDirName = "download";
inline constexpr std::string_view kIncomingDirName = "incoming";
// Every host directory is named after the one host name, not the identifier.
inline constexpr std::string_view kHostDirPrefix = "app";

// "app-1.0.9" and ".app-1.0.9.installing".
std::string host_dir_name(const HostVersionTriple& version);
std::string installing_dir_name(const HostVersionTriple& version);

std::filesystem::path host_dir_path(const std::filesystem::path& root,
                                    const HostVersionTriple& version);
std::filesystem::path installing_dir_path(const std::filesystem::path& root,
                                          const HostVersionTriple& version);

// One non-empty path component: no "/", no NUL, not "." or "..".
bool is_path_component(std::string_view text);
// A module name must be one path component, since it names directories.
bool is_valid_module_name(std::string_view name);
// Exactly 64 lower-case hexadecimal digits.
bool is_valid_package_sha256(std::string_view text);

// IoError InvalidInput naming a module name that is not one path component.
support::IoError invalid_module_name(std::string_view name);

// host_dir/"modules"/NAME-MV/NAME. Refused with invalid_module_name before
// any path is formed when the module's name is not one path component.
support::Result<std::filesystem::path, support::IoError> module_dir_path(
    const std::filesystem::path& host_dir, const ModuleVersionIdentifier& module);

// module_dir_path under the staging directory of the module's host version
// when `staging`, else under its published directory.
support::Result<std::filesystem::path, support::IoError> module_path_in_host(
    const std::filesystem::path& root, const ModuleVersionIdentifier& module, bool staging);

std::filesystem::path download_dir_path(const std::filesystem::path& root);
std::filesystem::path incoming_dir_path(const std::filesystem::path& root);

// root/"download"/<sha256>; none when the text is not a valid package hash,
// which therefore never names a file.
std::optional<std::filesystem::path> package_path(const std::filesystem::path& root,
                                                  std::string_view package_sha256);

// A downloaded package opened for reading, below the root, without
// following a link and without waiting on a FIFO: anything but a regular
// file there is refused (InvalidData, naming the path).
support::Result<support::os::UniqueFd, support::IoError> open_stored_package(
    const fs_utils::RootDir& root, std::string_view package_sha256);
// A name under which a library that opens files by name (package
// application) reaches the file open as `fd` itself, not whatever a path
// names by then.
std::filesystem::path descriptor_path(int fd);

// The staging tree of a host install, open from its creation until the run
// ends: the install writes through the descriptor, and the run records the
// install only while the staging path still names this directory.
struct StagedTree {
  HostVersionTriple version;
  std::shared_ptr<const support::os::UniqueFd> dir;
  dev_t device = 0;
  ino_t inode = 0;
};
using StagedTrees = std::vector<StagedTree>;
const StagedTree* find_staged(const StagedTrees& trees, const HostVersionTriple& version);
// Whether `tree` is still what its staging path names (st_dev and st_ino).
support::Result<bool, support::IoError> still_staged(const fs_utils::RootDir& root,
                                                     const StagedTree& tree);

// Removes the published and then the staging directory of a host version.
// A directory that does not exist is skipped; any other error stops the
// removal (the staging directory is then left alone).
asio::awaitable<support::Result<void, support::IoError>> remove_host_dirs(
    support::BlockingPool& pool, fs_utils::RootDir root, HostVersionTriple version);

// Removes host_dir/"modules"/NAME-MV under the published and then under the
// staging directory of the module's host version. A directory that does not
// exist is skipped; any other error is returned at once.
asio::awaitable<support::Result<void, support::IoError>> remove_module_dirs(
    support::BlockingPool& pool, fs_utils::RootDir root, ModuleVersionIdentifier module);

}  // namespace updater_client
