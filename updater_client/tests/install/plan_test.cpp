/*
 * Tests the update planner, where build_update_plan turns candidate host records, a manifest and
 * forcing options into install tasks. A table of rows checks it, each row starting from
 * sample_manifest with its own required modules and each task rendered to short text by describe.
 * Since module installs come in no fixed order, only the tasks after a leading host task are
 * sorted before comparing. Further tests cover choose_module_package, package_missing on the
 * download directory, derive_download_task turning an install task into a download task, and
 * host_tree_present, which looks for an OSX app bundle.
 */
#include "updater_client/src/install/plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::kHost;
using testing::make_host;
using testing::make_module;
using testing::sha;
using tests::support::TempDir;
using tests::support::write_file;

// Short names keep the table rows below readable.
constexpr InstallState kInstalled = InstallState::Installed;
constexpr InstallState kPendingInstall = InstallState::PendingInstall;
constexpr InstallState kPendingDelete = InstallState::PendingDelete;

// The size is fixed at 1024, and the hash is built from digit by the support helper sha. The url
// is what describe prints, so every package in sample_manifest gets a distinct url.
HostUpdatePackage host_package(HostVersionTriple version, char digit, std::string url) {
  return {version, sha(digit), 1024, std::move(url)};
}

// Same as host_package for a module: the host version, the module version, a hash from digit, a
// fixed size of 512 and the url.
ModuleUpdatePackage module_package(HostVersionTriple version, std::uint32_t module_version,
                                   char digit, std::string url) {
  return {version, module_version, sha(digit), 512, std::move(url)};
}

// Host 1.0.9 with deltas from 1.0.7 and 1.0.8; module "core" 5 with a delta
// from core 4 on host 1.0.8; module "extra" 2 with no delta. Only "core" is
// required.
Manifest sample_manifest() {
  Manifest manifest;
  HostUpdates& updates = manifest.host_updates;
  updates.full = host_package({1, 0, 9}, '1', "host-full");
  // A delta's version is the base it applies from, so "host-from-1.0.8" only fits a host record of
  // 1.0.8.
  updates.deltas = {host_package({1, 0, 7}, '2', "host-from-1.0.7"),
                    host_package({1, 0, 8}, '3', "host-from-1.0.8")};
  // The core delta's base is module 4 on host 1.0.8, printed by describe as "from 1.0.8/4".
  updates.modules["core"] = {module_package({1, 0, 9}, 5, '4', "core-full"),
                             {module_package({1, 0, 8}, 4, '5', "core-from-4")}};
  // The empty delta list means extra can only ever come as its full package.
  updates.modules["extra"] = {module_package({1, 0, 9}, 2, '6', "extra-full"), {}};
  // Each table row overwrites this list with its own required_modules.
  updates.required_modules = {"core"};
  return manifest;
}

// Each module record is made against the host itself, so it carries that host's version.
Host host_with(HostVersionTriple version, InstallState state,
               std::vector<std::tuple<std::string, std::uint32_t, InstallState>> modules) {
  Host host = make_host(version, state);
  for (auto& [name, module_version, module_state] : modules) {
    host.modules.push_back(make_module(host, name, module_version, module_state));
  }
  return host;
}

// A task as "kind url from" text, enough to tell every choice apart.
std::string describe(const TaskKind& task) {
  std::string text;
  // Every host install in these rows must target 1.0.9 of kHost with a 64-character hash;
  // otherwise the row fails even if its text matches.
  if (const auto* host = task.get_if<TaskKind::HostInstall>()) {
    EXPECT_EQ(host->id.version, (HostVersionIdentifier{kHost, {1, 0, 9}}));
    text = "host " + host->id.url;
    // from_version is set only for a delta, so " from 1.0.8" is what tells a delta from the full
    // package in the expected text.
    if (host->id.from_version) text += " from " + to_string(*host->id.from_version);
    EXPECT_EQ(host->id.package_sha256.size(), 64u);
  } else if (const auto* module = task.get_if<TaskKind::ModuleInstall>()) {
    const ModuleVersionIdentifier& id = module->id.version;
    EXPECT_EQ(id.module.host_version, (HostVersionIdentifier{kHost, {1, 0, 9}}));
    // For example, the core delta reads "core-5 core-from-4 from 1.0.8/4": the name, the module
    // version, the url, then the base host version and base module version.
    text = id.module.name + "-" + std::to_string(id.version) + " " + module->id.url;
    if (module->id.from_version) {
      text += " from " + to_string(module->id.from_version->host_version) + "/" +
              std::to_string(module->id.from_version->module_version);
    }
  } else {
    // No row expects this text, so any other kind of task fails its row.
    text = "not an install task";
  }
  return text;
}

// The forcing options of a row: force_host, force_all_modules and at most
// one force_modules entry.
struct Forcing {
  bool host = false;
  bool all_modules = false;
  // When this is null, options() adds no force_modules entry at all.
  const char* module = nullptr;
  // This defaults to true, so naming a module forces it unless the row sets false. The
  // ForceModulesEntryFalseIsNotForced row shows that an entry holding false still takes the delta.
  bool module_forced = true;

  UpdateOptions options() const {
    UpdateOptions options;
    options.force_host = host;
    options.force_all_modules = all_modules;
    if (module != nullptr) options.force_modules[module] = module_forced;
    return options;
  }
};

// The candidates are the host records the planner sees, and forcing becomes the UpdateOptions.
// required_modules replaces the manifest's list for that row.
struct PlanRow {
  const char* name;
  std::vector<Host> candidates;
  Forcing forcing;
  std::vector<std::string> required_modules;
  std::vector<std::string> expected;  // the host task first, then modules in any order
};

// This builds options with any number of force_modules entries, for the download tests, which need
// more than the one entry a Forcing can hold.
UpdateOptions forcing(bool host, bool all_modules, std::map<std::string, bool> modules = {}) {
  UpdateOptions options;
  options.force_host = host;
  options.force_all_modules = all_modules;
  options.force_modules = std::move(modules);
  return options;
}

// gtest calls this to name a failing parameter, so a failure shows the row name rather than raw
// bytes.
void PrintTo(const PlanRow& row, std::ostream* out) { *out << row.name; }

// The vector is static so that ValuesIn and the name generator read one vector that lives for the
// whole test run.
const std::vector<PlanRow>& plan_rows() {
  // Traces: in DeltaFromTheInstalledBase, an installed 1.0.8 with an installed core 4 matches both
  // delta bases. In PendingInstallBaseGivesNoHostDelta, the same host only pending gets host-full,
  // while its installed core 4 still gets the module delta. In ModuleDeltaNeedsTheModuleInstalled,
  // a pending core 4 gets core-full. ForceAllModules overrides a force_modules entry of false. A
  // required module the manifest lacks ("unknown") adds no task.
  static const std::vector<PlanRow> rows{
      {"FirstInstall", {}, {}, {"core"}, {"host host-full", "core-5 core-full"}},
      {"RequiredModuleTheManifestDoesNotDescribe",
       {},
       {},
       {"core", "unknown"},
       {"host host-full", "core-5 core-full"}},
      {"EverythingInstalled",
       {host_with({1, 0, 9}, kInstalled, {{"core", 5, kInstalled}})},
       {},
       {"core"},
       {}},
      {"DeltaFromTheInstalledBase",
       {host_with({1, 0, 8}, kInstalled, {{"core", 4, kInstalled}})},
       {},
       {"core"},
       {"host host-from-1.0.8 from 1.0.8", "core-5 core-from-4 from 1.0.8/4"}},
      {"ForceHostTakesTheFullPackage",
       {host_with({1, 0, 8}, kInstalled, {{"core", 4, kInstalled}})},
       Forcing{true, false},
       {"core"},
       {"host host-full", "core-5 core-from-4 from 1.0.8/4"}},
      {"ForceHostDoesNotReplaceAnInstalledTarget",
       {host_with({1, 0, 9}, kInstalled, {{"core", 5, kInstalled}})},
       Forcing{true, false},
       {"core"},
       {}},
      {"PendingInstallBaseGivesNoHostDelta",
       {host_with({1, 0, 8}, kPendingInstall, {{"core", 4, kInstalled}})},
       {},
       {"core"},
       {"host host-full", "core-5 core-from-4 from 1.0.8/4"}},
      {"PendingInstallTargetIsInstalledAgain",
       {host_with({1, 0, 9}, kPendingInstall, {{"core", 5, kInstalled}}),
        host_with({1, 0, 8}, kInstalled, {})},
       {},
       {"core"},
       {"host host-from-1.0.8 from 1.0.8", "core-5 core-full"}},
      {"PendingDeleteModuleIsNotBroughtIn",
       {host_with({1, 0, 9}, kInstalled, {{"core", 5, kInstalled}, {"extra", 1, kPendingDelete}})},
       {},
       {"core"},
       {}},
      {"PendingDeleteModuleThatIsRequired",
       {host_with({1, 0, 9}, kInstalled, {{"core", 5, kInstalled}, {"extra", 1, kPendingDelete}})},
       {},
       {"core", "extra"},
       {"extra-2 extra-full"}},
      {"InstalledModuleIsKeptUpToDate",
       {host_with({1, 0, 8}, kInstalled, {{"core", 4, kInstalled}, {"extra", 1, kInstalled}})},
       {},
       {"core"},
       {"host host-from-1.0.8 from 1.0.8", "core-5 core-from-4 from 1.0.8/4",
        "extra-2 extra-full"}},
      {"ModulesOfAPendingHostAreNotBroughtIn",
       {host_with({1, 0, 8}, kPendingInstall, {{"extra", 1, kInstalled}})},
       {},
       {},
       {"host host-full"}},
      {"ModuleDeltaNeedsTheModuleInstalled",
       {host_with({1, 0, 8}, kInstalled, {{"core", 4, kPendingInstall}})},
       {},
       {"core"},
       {"host host-from-1.0.8 from 1.0.8", "core-5 core-full"}},
      {"ForcedModuleTakesTheFullPackage",
       {host_with({1, 0, 8}, kInstalled, {{"core", 4, kInstalled}})},
       Forcing{false, false, "core", true},
       {"core"},
       {"host host-from-1.0.8 from 1.0.8", "core-5 core-full"}},
      {"ForceModulesEntryFalseIsNotForced",
       {host_with({1, 0, 8}, kInstalled, {{"core", 4, kInstalled}})},
       Forcing{false, false, "core", false},
       {"core"},
       {"host host-from-1.0.8 from 1.0.8", "core-5 core-from-4 from 1.0.8/4"}},
      {"ForceAllModules",
       {host_with({1, 0, 8}, kInstalled, {{"core", 4, kInstalled}})},
       Forcing{false, true, "core", false},
       {"core"},
       {"host host-from-1.0.8 from 1.0.8", "core-5 core-full"}},
      {"ForcedModuleAlreadyInstalledIsNotPlanned",
       {host_with({1, 0, 9}, kInstalled, {{"core", 5, kInstalled}})},
       Forcing{false, true},
       {"core"},
       {}},
  };
  return rows;
}

// Parameterised over PlanRow; each row becomes one test instance.
class PlanTable : public ::testing::TestWithParam<PlanRow> {};

TEST_P(PlanTable, PlansTheInstalls) {
  const PlanRow& row = GetParam();
  Manifest manifest = sample_manifest();
  // This must happen before planning, since the row's required modules decide which modules are
  // brought in.
  manifest.host_updates.required_modules = row.required_modules;
  const auto plan = build_update_plan(kHost, row.candidates, manifest, row.forcing.options());

  std::vector<std::string> got;
  for (const TaskKind& task : plan) got.push_back(describe(task));
  // Module installs come in no defined order.
  const auto modules_begin = [](std::vector<std::string>& tasks) {
    // The result points past a leading host task when there is one. For example, {"host
    // host-full", "core-5 core-full"} sorts from index 1, so the host must still come first while
    // module order does not matter.
    return tasks.begin() + (!tasks.empty() && tasks.front().starts_with("host ") ? 1 : 0);
  };
  std::vector<std::string> expected = row.expected;
  // Both vectors are sorted the same way, so equal sets of module tasks in any order compare
  // equal.
  std::sort(modules_begin(got), got.end());
  std::sort(modules_begin(expected), expected.end());
  EXPECT_EQ(got, expected);
}

// The name lambda turns each row name into the test name, for example
// Edges/PlanTable.PlansTheInstalls/FirstInstall.
INSTANTIATE_TEST_SUITE_P(Edges, PlanTable, ::testing::ValuesIn(plan_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// An installed 1.0.9 on another release channel does not count as the target, so the plan still
// begins with a host install.
TEST(Plan, AnotherHostLineIsNoTarget) {
  HostIdentifier other = kHost;
  other.release_channel = ReleaseChannel::KESTRIN;
  Host installed = make_host({1, 0, 9}, kInstalled, false, other);
  const auto plan = build_update_plan(kHost, {installed}, sample_manifest(), {});
  ASSERT_FALSE(plan.empty());
  EXPECT_TRUE(plan.front().is<TaskKind::HostInstall>());
}

// With the delta flag set, the base is found from a candidate's installed module even though the
// host itself is PendingDelete. With the flag cleared, the full package comes back with no
// from_version. A module the manifest lacks gives nullopt.
TEST(Plan, ChooseModulePackage) {
  const Manifest manifest = sample_manifest();
  const std::vector<Host> candidates{
      host_with({1, 0, 8}, kPendingDelete, {{"core", 4, kInstalled}})};
  // Any host state will do for the base of a module delta.
  auto delta = choose_module_package(manifest, "core", candidates, true);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->package.url, "core-from-4");
  EXPECT_EQ(delta->from_version, (ModuleHostVersionPair{{1, 0, 8}, 4}));
  auto full = choose_module_package(manifest, "core", candidates, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->package.url, "core-full");
  EXPECT_EQ(full->from_version, std::nullopt);
  EXPECT_EQ(choose_module_package(manifest, "absent", candidates, true), std::nullopt);
}

// Packages live under "download" in a temporary directory, named by hash. root() opens that
// directory afresh on each call and dereferences the result without a check.
class Downloads : public ::testing::Test {
 protected:
  void store_package(const std::string& name) {
    fs::create_directories(dir_ / "download");
    write_file(dir_ / "download" / name, "package");
  }
  fs_utils::RootDir root() const { return *fs_utils::RootDir::open(dir_.path()); }
  TempDir dir_;
};

TEST_F(Downloads, PackageMissingLooksOnlyAtValidHashes) {
  // The download directory does not exist yet, so the first lookup must report the package as
  // missing.
  EXPECT_TRUE(package_missing(root(), sha('a')));
  store_package(sha('a'));
  EXPECT_FALSE(package_missing(root(), sha('a')));
  // Only a regular file counts, reached without a link: the download
  // replaces anything else.
  fs::create_directories(dir_ / "download" / sha('b'));
  EXPECT_TRUE(package_missing(root(), sha('b')));
  ASSERT_EQ(::mkfifo((dir_ / "download" / sha('c')).c_str(), 0600), 0);
  EXPECT_TRUE(package_missing(root(), sha('c')));
  // A link pointing at a valid stored package still counts as missing.
  fs::create_symlink(dir_ / "download" / sha('a'), dir_ / "download" / sha('d'));
  EXPECT_TRUE(package_missing(root(), sha('d')));
  // A hash that is no valid file name never finds a file, even one that is there.
  store_package(std::string(64, 'A'));
  EXPECT_TRUE(package_missing(root(), std::string(64, 'A')));
  EXPECT_TRUE(package_missing(root(), "../installer.db"));
  EXPECT_TRUE(package_missing(root(), ""));
}

TEST_F(Downloads, DerivedDownloadsCarryTheInstallIdentifier) {
  // These hashes match host-full (digit '1') and core-full (digit '4') in sample_manifest, so both
  // planned packages are already on disk.
  store_package(sha('1'));
  store_package(sha('4'));
  // With no candidates and default options the plan is the full host package followed by core-5,
  // the only required module.
  const auto plan = build_update_plan(kHost, {}, sample_manifest(), {});
  ASSERT_EQ(plan.size(), 2u);
  const TaskKind& host = plan[0];
  const TaskKind& core = plan[1];

  // No forcing and both packages present means no download task.
  EXPECT_EQ(derive_download_task({}, root(), host), std::nullopt);
  EXPECT_EQ(derive_download_task({}, root(), core), std::nullopt);

  // force_host asks for a new host download even though the package is stored, and the download
  // keeps the install's identifier.
  auto forced_host = derive_download_task(forcing(true, false), root(), host);
  ASSERT_TRUE(forced_host && forced_host->is<TaskKind::HostDownload>());
  EXPECT_EQ(forced_host->get_if<TaskKind::HostDownload>()->id,
            host.get_if<TaskKind::HostInstall>()->id);
  auto forced_core = derive_download_task(forcing(false, false, {{"core", true}}), root(), core);
  ASSERT_TRUE(forced_core && forced_core->is<TaskKind::ModuleDownload>());
  EXPECT_EQ(forced_core->get_if<TaskKind::ModuleDownload>()->id,
            core.get_if<TaskKind::ModuleInstall>()->id);
  // Forcing a module other than core leaves the core task without a download.
  EXPECT_EQ(derive_download_task(forcing(false, false, {{"other", true}}), root(), core),
            std::nullopt);

  // Once core's package is gone, a download is derived with no forcing at all.
  fs::remove(dir_ / "download" / sha('4'));
  auto missing = derive_download_task({}, root(), core);
  ASSERT_TRUE(missing && missing->is<TaskKind::ModuleDownload>());

  // A download task given as input yields nothing, even with every forcing option set.
  EXPECT_EQ(derive_download_task(forcing(true, true), root(), *forced_host), std::nullopt);
}

class HostTreePresent : public ::testing::Test {
 protected:
  // This builds an installed 1.0.9 OSX host whose distro manifest lists each given path as a new
  // file. nullopt leaves the host with no manifest; an empty vector gives an empty one.
  Host osx_host(std::optional<std::vector<std::string>> files) {
    HostIdentifier osx = kHost;
    osx.platform = Platform::OSX;
    Host host = make_host({1, 0, 9}, kInstalled, false, osx);
    if (files) {
      delta_update::Manifest manifest;
      for (const std::string& file : *files) {
        manifest.files.emplace(file, delta_update::ManifestEntry{delta_update::ManifestEntry::New{
                                         delta_update::FileHash::sha256(sha('a'))}});
      }
      host.distro_manifest = manifest;
    }
    return host;
  }
  fs_utils::RootDir root() const { return *fs_utils::RootDir::open(dir_.path()); }
  TempDir dir_;
};

TEST_F(HostTreePresent, OnlyOsxLooksForItsAppBundle) {
  // A non-OSX host counts as present with no tree on disk, even in PendingDelete.
  EXPECT_TRUE(host_tree_present(root(), make_host({1, 0, 9}, kPendingDelete)));

  EXPECT_FALSE(host_tree_present(root(), osx_host(std::nullopt)));
  EXPECT_FALSE(host_tree_present(root(), osx_host(std::vector<std::string>{})));

  // Only the top-level component "Foo.app" names a bundle here; "README" names none.
  const Host foo = osx_host(std::vector<std::string>{"Foo.app/Contents/Info.plist", "README"});
  EXPECT_FALSE(host_tree_present(root(), foo));
  // The bundle must be a directory at app-1.0.9/Foo.app. A file at app-1.0.9, or a file at Foo.app
  // inside it, is not enough.
  write_file(dir_ / "app-1.0.9", "");
  EXPECT_FALSE(host_tree_present(root(), foo));
  fs::remove(dir_ / "app-1.0.9");
  fs::create_directories(dir_ / "app-1.0.9");
  write_file(dir_ / "app-1.0.9" / "Foo.app", "");
  EXPECT_FALSE(host_tree_present(root(), foo));
  fs::remove(dir_ / "app-1.0.9" / "Foo.app");
  fs::create_directories(dir_ / "app-1.0.9" / "Foo.app");
  EXPECT_TRUE(host_tree_present(root(), foo));

  // No top-level component that names a bundle.
  fs::create_directories(dir_ / "app-1.0.9" / "lib" / "Bar.app");
  // Bar.app exists on disk but is not at the top level, and "x.ap" does not end in ".app", so
  // neither entry makes the tree present.
  EXPECT_FALSE(
      host_tree_present(root(), osx_host(std::vector<std::string>{"lib/Bar.app", "x.ap"})));
  // The explicit length of 19 keeps the embedded NUL in the string, so this top-level name is not
  // a usable path component.
  const std::string with_nul("Fo\0o.app/Info.plist", 19);
  EXPECT_FALSE(host_tree_present(root(), osx_host(std::vector<std::string>{with_nul})));
}

}  // namespace
}  // namespace updater_client
