#pragma once

// What the end-to-end tests of the built program share: running it with a
// chosen environment and writing the release that the local update service
// serves.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/result.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/update_service/local_update_service.hpp"
#include "tests/update_service/served_release.hpp"

namespace tests::hostile {

using Outcome = tests::support::ChildOutcome;

// Runs `program` as tests::support::run_child does, also without the preload
// and UB_ENOSPC_ variables in the inherited environment.
Outcome run_captured(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extra = {});

// Runs the built program on the terminal on `root` against the update
// service at `url`, with `extra` added to its environment.
Outcome run_at(const std::filesystem::path& root, const std::string& url);
Outcome run_at(const std::filesystem::path& root, const std::string& url,
               const std::map<std::string, std::string>& extra);

using Version = std::array<std::uint32_t, 3>;
// The version the tables install first, and the one they update to.
inline constexpr Version kInstalled{1, 0, 0};
inline constexpr Version kTarget{1, 0, 1};

// One package file of the release, as the manifest names it.
struct PackageRef {
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;  // as the service serves it
};

// Writes the packages and manifests of a served release.
class Release {
 public:
  explicit Release(const update_service::ServedRelease& served) : served_(served) {}

  PackageRef add_package(const std::string& name, std::string_view bytes) const;
  void set_manifest(std::string_view text) const;
  // A manifest whose full package of kTarget is `package`, stored as `name`.
  PackageRef serve_full(const std::string& name, std::string_view package) const;
  // A manifest with a delta from kInstalled stored as `name`, beside a
  // harmless full package.
  PackageRef serve_delta(const std::string& name, std::string_view delta) const;

 private:
  const update_service::ServedRelease& served_;
};

// The package of kInstalled that the tables start from: bin/app and
// lib/data.txt.
std::string installed_package();

// A served release, and an install root where the program has installed a
// first version: made once per test program, copied by each case.
struct InstalledRelease {
  explicit InstalledRelease(std::unique_ptr<update_service::ServedRelease> served_release)
      : served(std::move(served_release)) {}

  update_service::LocalUpdateService& service() const { return served->service(); }

  std::unique_ptr<update_service::ServedRelease> served;
  Release release{*served};
  tests::support::TempDir work;
  std::filesystem::path root = work / "installed";
};

// Runs the program on a root against the service at a URL.
using InstallRun =
    std::function<Outcome(const std::filesystem::path& root, const std::string& url)>;

// Starts the service, serves `package` as the full package of `version` and
// has `install` install it into the root; otherwise says what went wrong.
::support::Result<std::unique_ptr<InstalledRelease>, std::string> install_first_release(
    std::string_view package, const Version& version, const InstallRun& install);

// A test suite whose cases start from copies of one install of
// installed_package() as kInstalled, made once per test program by `Install`.
template <Outcome (*Install)(const std::filesystem::path& root, const std::string& url)>
class InstalledSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto installed = install_first_release(installed_package(), kInstalled, Install);
    ASSERT_TRUE(installed) << installed.error();
    installed_ = installed->release();
  }
  static void TearDownTestSuite() {
    delete installed_;
    installed_ = nullptr;
  }

  // Copies the install to `root`.
  static void copy_install_to(const std::filesystem::path& root) {
    ASSERT_NE(installed_, nullptr);
    ASSERT_TRUE(std::filesystem::is_directory(installed_->root / "app-1.0.0"));
    tests::support::copy_tree(installed_->root, root);
  }

  static inline InstalledRelease* installed_ = nullptr;
};

// The tree below `dir` without its entry `left_out` and what is below that:
// what a run on the root `dir`/`left_out` must leave as it found it.
tests::support::TreeSnapshot snapshot_beside(const std::filesystem::path& dir,
                                             std::string_view left_out);

// An InstalledSuite whose cases start from a copy of the install at root_,
// inside a sentinel directory that also holds decoy_ (with its file
// "victim"), the place outside the root that hostile releases aim at.
template <Outcome (*Install)(const std::filesystem::path& root, const std::string& url) = &run_at>
class SentinelSuite : public InstalledSuite<Install> {
 protected:
  void SetUp() override {
    this->copy_install_to(root_);
    if (this->HasFatalFailure()) return;
    std::filesystem::create_directories(decoy_);
    tests::support::write_file(decoy_ / "victim", "precious");
  }

  // The program run as the install was made, against the service.
  static Outcome run(const std::filesystem::path& root) {
    return Install(root, SentinelSuite::installed_->service().base_url());
  }
  static const Release& release() { return SentinelSuite::installed_->release; }

  // The sentinel directory without the install root, and the decoy alone.
  tests::support::TreeSnapshot outside_root() const {
    return snapshot_beside(sentinel_.path(), "root");
  }
  tests::support::TreeSnapshot outside() const {
    return tests::support::snapshot_tree(decoy_, tests::support::OnWalkError::Abort);
  }

  tests::support::TempDir sentinel_;
  std::filesystem::path root_ = sentinel_ / "root";
  std::filesystem::path decoy_ = sentinel_ / "decoy";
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
