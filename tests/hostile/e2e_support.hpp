#pragma once

// What the end-to-end tests of the built program share: running it with a
// chosen environment and writing the release that the local update service
// serves.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"

namespace tests::hostile {

using Outcome = tests::support::ChildOutcome;

// Runs `program` as tests::support::run_child does, also without the preload
// and UB_ENOSPC_ variables in the inherited environment.
Outcome run_captured(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extra = {});

using Version = std::array<std::uint32_t, 3>;

// One package file of the release, as the manifest names it.
struct PackageRef {
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;  // with the service's base placeholder
};

// The release directory: "manifest.json" and "packages/<name>".
class Release {
 public:
  explicit Release(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  PackageRef add_package(const std::string& name, std::string_view bytes) const;
  void set_manifest(std::string_view text) const;

 private:
  std::filesystem::path dir_;
};

// JSON texts of the update manifest.
std::string host_package_json(const Version& version, const PackageRef& package);
std::string module_package_json(const Version& host_version, std::uint32_t module_version,
                                const PackageRef& package);
// A manifest with `full` and, optionally, deltas, modules (a JSON object
// text) and required modules (a JSON array text).
std::string manifest_json(const std::string& full, const std::vector<std::string>& deltas = {},
                          const std::string& modules = "{}",
                          const std::string& required_modules = "[]");

}  // namespace tests::hostile
