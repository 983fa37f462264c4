/*
 * Lays out an install root. Each host version has a published directory and a dot-prefixed
 * ".installing" staging directory; modules nest under a host directory as name-version/name;
 * packages live in a download directory, named by their SHA-256 hex. Module names are limited to
 * one path component and hashes to 64 lower-case hex digits before either is joined into a path.
 * Stored packages are opened beneath the root descriptor, and staged trees are recognised by
 * device and inode. Removals run remove_dir_all_async on the blocking pool, published directory
 * before staging.
 */
#include "updater_client/src/install/install_tree.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "fs_utils/src/file_steps.hpp"
#include "support/debug_text.hpp"
#include "support/os/beneath.hpp"
#include "support/os/os.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::IoError;
using support::Result;

namespace {
// The order remove_module_dirs visits the two trees: the published host directory first, then the
// staging one.
constexpr bool kPublishedThenStaging[] = {false, true};
}  // namespace

std::string host_dir_name(const HostVersionTriple& version) {
  return fmt::format("{}-{}", kHostDirPrefix, version);
}

std::string installing_dir_name(const HostVersionTriple& version) {
  // The leading dot and the ".installing" suffix keep the staging name distinct from the published
  // name of the same version in the same root.
  return fmt::format(".{}-{}.installing", kHostDirPrefix, version);
}

fs::path host_dir_path(const fs::path& root, const HostVersionTriple& version) {
  return root / host_dir_name(version);
}

fs::path installing_dir_path(const fs::path& root, const HostVersionTriple& version) {
  return root / installing_dir_name(version);
}

bool is_path_component(std::string_view text) { return support::os::is_plain_name(text); }

bool is_valid_module_name(std::string_view name) { return is_path_component(name); }

bool is_valid_package_sha256(std::string_view text) {
  // Only lower-case hex passes, so a 64-character hash written in upper case is rejected and each
  // hash maps to exactly one file name.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

IoError invalid_module_name(std::string_view name) {
  return IoError::custom(support::IoErrorKind::InvalidInput,
                         fmt::format("invalid module name {}: it must be one path component",
                                     support::debug_str(name)));
}

Result<fs::path, IoError> module_dir_path(const fs::path& host_dir,
                                          const ModuleVersionIdentifier& module) {
  const std::string& name = module.module.name;
  if (!is_valid_module_name(name)) return support::fail(invalid_module_name(name));
  // The name is checked first because it is joined twice: for module "foo" at version 7 this gives
  // host_dir, the modules directory, "foo-7", then "foo".
  return host_dir / kModulesDirName / fmt::format("{}-{}", name, module.version) / name;
}

Result<fs::path, IoError> module_path_in_host(const fs::path& root,
                                              const ModuleVersionIdentifier& module, bool staging) {
  const HostVersionTriple& version = module.module.host_version.version;
  return module_dir_path(
      staging ? installing_dir_path(root, version) : host_dir_path(root, version), module);
}

fs::path download_dir_path(const fs::path& root) { return root / kDownloadDirName; }

fs::path incoming_dir_path(const fs::path& root) {
  return download_dir_path(root) / kIncomingDirName;
}

std::optional<fs::path> package_path(const fs::path& root, std::string_view package_sha256) {
  // An invalid hash yields no path at all, so a separator or ".." can never reach the joined file
  // name.
  if (!is_valid_package_sha256(package_sha256)) return std::nullopt;
  return download_dir_path(root) / package_sha256;
}

Result<support::os::UniqueFd, IoError> open_stored_package(const fs_utils::RootDir& root,
                                                           std::string_view package_sha256) {
  // Built from an empty root so the path stays relative; open_beneath resolves it from root.fd().
  const auto path = package_path({}, package_sha256);
  if (!path) {
    return support::fail(IoError::custom(
        support::IoErrorKind::InvalidInput,
        fmt::format("invalid package hash {}", support::debug_str(package_sha256))));
  }
  // O_NONBLOCK keeps the open of a FIFO or similar from waiting; the file type is checked next,
  // and the flag is then cleared so reads of the regular file block normally.
  auto fd = support::os::open_beneath(root.fd(), path->string(), O_RDONLY | O_NONBLOCK);
  if (!fd) return support::fail(root.at(path->string(), std::move(fd.error())));
  struct stat st {};
  if (support::os::os().fstat(fd->get(), &st) != 0) return support::fail(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return support::fail(IoError::custom(
        support::IoErrorKind::InvalidData,
        fmt::format("{} is not a regular file", root.shown(path->string()).string())));
  }
  const int flags = ::fcntl(fd->get(), F_GETFL);
  // A failure either to read or to set the flags is reported as the last OS error, and the
  // descriptor is not returned.
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return support::fail(IoError::last_os_error());
  }
  return fd;
}

// The path names the open file only while fd stays open, which lets code that wants a path read
// the descriptor.
fs::path descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// A linear scan that returns the first tree with a matching version, or nullptr when none matches.
const StagedTree* find_staged(const StagedTrees& trees, const HostVersionTriple& version) {
  for (const StagedTree& tree : trees) {
    if (tree.version == version) return &tree;
  }
  return nullptr;
}

Result<bool, IoError> still_staged(const fs_utils::RootDir& root, const StagedTree& tree) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW means a symlink at the staging name is never followed, so it fails the
  // directory test below.
  if (support::os::os().fstatat(root.fd(), installing_dir_name(tree.version).c_str(), &st,
                                AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOENT means the staging directory is gone, which counts as not staged rather than as an
    // error.
    if (errno == ENOENT) return false;
    return support::fail(IoError::last_os_error());
  }
  // Matching device and inode confirms this is the same directory that was staged, not a new one
  // later created under the same name.
  return S_ISDIR(st.st_mode) && st.st_dev == tree.device && st.st_ino == tree.inode;
}

asio::awaitable<Result<void, IoError>> remove_host_dirs(support::BlockingPool& pool,
                                                        fs_utils::RootDir root,
                                                        HostVersionTriple version) {
  // remove_dir_all_async counts a missing directory as removed.
  auto published = co_await fs_utils::remove_dir_all_async(pool, root, host_dir_name(version));
  // If removing the published directory fails, the staging directory is left untouched.
  if (!published) co_return published;
  co_return co_await fs_utils::remove_dir_all_async(pool, root, installing_dir_name(version));
}

asio::awaitable<Result<void, IoError>> remove_module_dirs(support::BlockingPool& pool,
                                                          fs_utils::RootDir root,
                                                          ModuleVersionIdentifier module) {
  for (const bool staging : kPublishedThenStaging) {
    // The path is relative to an empty root; an invalid module name fails here before anything is
    // removed.
    auto tree = module_path_in_host({}, module, staging);
    if (!tree) co_return support::fail(std::move(tree.error()));
    // parent_path removes the whole name-version directory, not only the inner directory named
    // after the module.
    auto removed =
        co_await fs_utils::remove_dir_all_async(pool, root, tree->parent_path().string());
    if (!removed) co_return removed;
  }
  co_return Result<void, IoError>();
}

}  // namespace updater_client
