#include "updater_client/src/install/install_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fs_utils/src/file_steps.hpp"
#include "support/debug_text.hpp"
#include "support/os/beneath.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::IoError;
using support::Result;

namespace {
constexpr bool kPublishedThenStaging[] = {false, true};
}  // namespace

std::string host_dir_name(const HostVersionTriple& version) {
  return fmt::format("{}-{}", kHostDirPrefix, version);
}

std::string installing_dir_name(const HostVersionTriple& version) {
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
  if (!is_valid_package_sha256(package_sha256)) return std::nullopt;
  return download_dir_path(root) / package_sha256;
}

asio::awaitable<Result<void, IoError>> remove_host_dirs(support::BlockingPool& pool, fs::path root,
                                                        HostVersionTriple version) {
  // remove_dir_all_async counts a missing directory as removed.
  auto published = co_await fs_utils::remove_dir_all_async(pool, host_dir_path(root, version));
  if (!published) co_return published;
  co_return co_await fs_utils::remove_dir_all_async(pool, installing_dir_path(root, version));
}

asio::awaitable<Result<void, IoError>> remove_module_dirs(support::BlockingPool& pool,
                                                          fs::path root,
                                                          ModuleVersionIdentifier module) {
  for (const bool staging : kPublishedThenStaging) {
    auto tree = module_path_in_host(root, module, staging);
    if (!tree) co_return support::fail(std::move(tree.error()));
    auto removed = co_await fs_utils::remove_dir_all_async(pool, tree->parent_path());
    if (!removed) co_return removed;
  }
  co_return Result<void, IoError>();
}

}  // namespace updater_client
