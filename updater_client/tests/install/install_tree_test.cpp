/*
 * Checks the install tree's path helpers and its directory removal. Host, staging, module, package
 * and incoming paths are joined from the root, a version triple and a module identifier. Module
 * names and package hashes that are not one plain path component give no path, with an
 * InvalidInput error for names. remove_host_dirs and remove_module_dirs delete the published and
 * staging directories in turn, skip missing ones and stop on other errors. The removal tests run
 * on the InstallRoot fixture's pool and temporary root, each run to completion.
 */
#include "updater_client/src/install/install_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using support::IoErrorKind;
using testing::kHost;
using testing::listing;
using testing::run_to_end;
using testing::sha;
using tests::support::write_file;

// Builds a module identifier on the fixed test host, so each test only varies the triple, name and
// version.
ModuleVersionIdentifier module_id(HostVersionTriple host_version, std::string name,
                                  std::uint32_t version) {
  return {{{kHost, host_version}, std::move(name)}, version};
}

TEST(InstallTreePaths, JoinTheTreeNames) {
  const fs::path root = "/opt/quillar";
  // A published host directory is "app-" plus the dotted triple; its staging twin is hidden and
  // ends in ".installing"; a module lives at "modules/<name>-<version>/<name>" inside either.
  EXPECT_EQ(host_dir_path(root, {1, 0, 9}), "/opt/quillar/app-1.0.9");
  EXPECT_EQ(installing_dir_path(root, {10, 20, 300}), "/opt/quillar/.app-10.20.300.installing");
  EXPECT_EQ(module_dir_path("/h", module_id({1, 0, 9}, "core", 3)).value(),
            "/h/modules/core-3/core");
  EXPECT_EQ(module_path_in_host(root, module_id({1, 0, 9}, "core", 3), false).value(),
            "/opt/quillar/app-1.0.9/modules/core-3/core");
  EXPECT_EQ(module_path_in_host(root, module_id({1, 0, 9}, "core", 3), true).value(),
            "/opt/quillar/.app-1.0.9.installing/modules/core-3/core");
  EXPECT_EQ(package_path(root, sha('a')), root / "download" / sha('a'));
  EXPECT_EQ(incoming_dir_path(root), "/opt/quillar/download/incoming");
}

TEST(InstallTreePaths, AModuleNameMustBeOnePathComponent) {
  // Leading dots, inner dots and spaces are all accepted; only the exact names "." and "..",
  // separators, the empty name and an embedded NUL are refused.
  for (const std::string name : {"core", ".hidden", "a.b", "..app", "name with spaces"}) {
    EXPECT_TRUE(module_dir_path("/h", module_id({1, 0, 0}, name, 1))) << name;
  }
  // The NUL case is built with an explicit length of 3, since a plain literal would end at the NUL
  // and test "a" instead; "x/" shows a trailing separator is refused too.
  const std::string bad_names[] = {"",     ".",    "..", "a/b",
                                   "/etc", "../x", "x/", std::string("a\0b", 3)};
  for (const std::string& name : bad_names) {
    auto path = module_dir_path("/h", module_id({1, 0, 0}, name, 1));
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_NE(path.error().display().find("invalid module name"), std::string::npos);
    // The host-level helper refuses the same names, so no caller can reach a module path through
    // it either.
    EXPECT_FALSE(module_path_in_host("/r", module_id({1, 0, 0}, name, 1), true));
  }
  EXPECT_EQ(invalid_module_name("a/b").display(),
            "invalid module name \"a/b\": it must be one path component");
}

// A package hash must be exactly 64 lowercase hex digits: too short, too long, uppercase, a
// non-hex "g", dots, a traversal path and a trailing NUL are all refused.
TEST(InstallTreePaths, OnlyAValidPackageHashNamesAFile) {
  EXPECT_TRUE(
      is_valid_package_sha256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  const std::string bad[] = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(64, 'A'),
      std::string(63, 'a') + "g",
      std::string(62, 'a') + "..",
      "../../../../etc/passwd",
      std::string(63, 'a') + std::string(1, '\0'),
  };
  for (const std::string& text : bad) {
    EXPECT_FALSE(is_valid_package_sha256(text)) << text;
    // package_path gives no path for any refused hash, so a bad hash never names a file under the
    // download directory.
    EXPECT_FALSE(package_path("/r", text)) << text;
  }
}

class RemoveDirs : public testing::InstallRoot {};

TEST_F(RemoveDirs, HostDirsGoBothAndMissingOnesAreSkipped) {
  fs::create_directories(host_dir_path(root(), {1, 0, 9}) / "bin");
  fs::create_directories(installing_dir_path(root(), {1, 0, 9}) / "bin");
  fs::create_directories(host_dir_path(root(), {1, 0, 8}));
  // Removes both the published and staging directories of 1.0.9 and leaves the 1.0.8 one alone.
  ASSERT_TRUE(run_to_end(remove_host_dirs(pool(), root_dir(), {1, 0, 9})));
  EXPECT_EQ(listing(root()), (std::set<std::string>{"app-1.0.8/"}));

  // A second run finds neither directory and still succeeds.
  EXPECT_TRUE(run_to_end(remove_host_dirs(pool(), root_dir(), {1, 0, 9})));
}

TEST_F(RemoveDirs, AnotherErrorStopsBeforeTheStagingDirectory) {
  // The published path is a file, so its removal fails with NotADirectory and the staging
  // directory, handled after it, is left in place.
  write_file(host_dir_path(root(), {1, 0, 9}), "not a directory");
  fs::create_directories(installing_dir_path(root(), {1, 0, 9}));
  auto removed = run_to_end(remove_host_dirs(pool(), root_dir(), {1, 0, 9}));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), IoErrorKind::NotADirectory);
  EXPECT_TRUE(fs::is_directory(installing_dir_path(root(), {1, 0, 9})));
}

TEST_F(RemoveDirs, ModuleDirsGoUnderBothHostDirs) {
  // Creates core-3 in both the published and the staging tree, plus a core-2 that must survive.
  const auto core = module_id({1, 0, 9}, "core", 3);
  for (const bool staging : {false, true}) {
    fs::create_directories(module_path_in_host(root(), core, staging).value() / "lib");
  }
  fs::create_directories(host_dir_path(root(), {1, 0, 9}) / "modules" / "core-2" / "core");
  ASSERT_TRUE(run_to_end(remove_module_dirs(pool(), root_dir(), core)));
  // Only core-3 is removed; the "modules" parent and the other version stay.
  EXPECT_EQ(listing(root() / "app-1.0.9"),
            (std::set<std::string>{"modules/", "modules/core-2/", "modules/core-2/core/"}));
  EXPECT_EQ(listing(root() / ".app-1.0.9.installing"), (std::set<std::string>{"modules/"}));

  // Neither directory exists now.
  EXPECT_TRUE(run_to_end(remove_module_dirs(pool(), root_dir(), core)));
}

TEST_F(RemoveDirs, AModuleNamedAPathIsRefusedBeforeAnythingIsTouched) {
  fs::create_directories(root() / "app-1.0.9" / "modules");
  fs::create_directories(root() / "victim");
  // The name ".." is refused before any directory is touched, so neither the modules directory nor
  // the sibling "victim" directory is removed.
  auto removed = run_to_end(remove_module_dirs(pool(), root_dir(), module_id({1, 0, 9}, "..", 1)));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_TRUE(fs::is_directory(root() / "app-1.0.9" / "modules"));
  EXPECT_TRUE(fs::is_directory(root() / "victim"));
}

}  // namespace
}  // namespace updater_client
