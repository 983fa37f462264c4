#pragma once

// A Quillar release served by the local update service: host versions with
// their full packages, optional host deltas, and the required module "spell"
// of each host version, written as the service's manifest.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"
#include "tests/update_service/served_release.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/settings.hpp"

namespace updater_bootstrap::testing {

// Relative path to file contents.
using Tree = std::map<std::string, std::string>;

inline constexpr std::string_view kModuleName = "spell";

// The tree a test publishes for `version`: two files, one of them carrying
// the version.
Tree host_tree(const updater_client::HostVersionTriple& version);

// The regular files under `dir`, by relative path; symbolic links and
// directories are listed with a marker instead of contents.
Tree read_tree(const std::filesystem::path& dir);

class TestRelease {
 public:
  // Starts the service on an empty release.
  static std::unique_ptr<TestRelease> start();

  ::tests::update_service::LocalUpdateService& service() { return release_.service(); }
  const std::string& base_url() const { return release_.service().base_url(); }

  // Serves `version` with `files` as the current release: its full host
  // package, the module "spell" (version 1) for it, and, with `delta_base`,
  // a host delta from that installed version and its tree.
  void publish(const updater_client::HostVersionTriple& version, const Tree& files,
               const std::optional<std::pair<updater_client::HostVersionTriple, Tree>>& delta_base =
                   std::nullopt);

  // Request paths of the packages publish() serves.
  static std::string full_package_path(const updater_client::HostVersionTriple& version);
  static std::string delta_package_path(const updater_client::HostVersionTriple& from,
                                        const updater_client::HostVersionTriple& to);
  static std::string module_package_path(const updater_client::HostVersionTriple& version);

  // Requests for anything under "/packages/" since the last clear.
  std::size_t package_requests() const;

 private:
  TestRelease() = default;

  void write_package(const std::string& request_path, const std::string& bytes);

  ::tests::update_service::ServedRelease release_;
  ::tests::update_service::LocalUpdateService* const service_ = &release_.service();
};

// Settings for a run of the program's installation against `release`.
updater_client::SharedSettings install_settings(const std::filesystem::path& root,
                                                const std::string& repository_url);

}  // namespace updater_bootstrap::testing
