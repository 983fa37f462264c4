/*
 * Tests prepare_installs, which resets each install target's directories and records before
 * downloading, and record_last_update, which commits the run's transaction, reconciles the host
 * trees and stores the manifest. The Prepare fixture runs prepare_installs to completion against
 * the temporary install root, thread pool and database from testing::InstallRoot, then compares
 * both the returned and the stored host records. Table rows check that each refused target leaves
 * the records and the whole tree unchanged. Record tests stage hosts the way an install run would,
 * then check what record_last_update publishes and stores.
 */
#include "updater_client/src/install/prepare.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/store/records.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::kHost;
using testing::listing;
using testing::make_host;
using testing::make_module;
using testing::run_to_end;
using testing::sha;
using tests::support::read_file;
using tests::support::write_file;

constexpr InstallState kInstalled = InstallState::Installed;
constexpr InstallState kPendingInstall = InstallState::PendingInstall;
constexpr InstallState kPendingDelete = InstallState::PendingDelete;
// The marker name as a std::string, so it can be compared inside the string sets returned by
// listing.
const std::string kMarker(kStagingMarkerName);

TaskKind host_task(HostVersionTriple version, const HostIdentifier& host = kHost) {
  // There is no from version, so this is always a full host package with hash sha('1').
  return TaskKind{TaskKind::HostInstall{{{host, version}, std::nullopt, sha('1'), "host-full"}}};
}

TaskKind module_task(const Host& host, std::string name, std::uint32_t version) {
  // The task targets a module on the given host's version, again as a full package with no from
  // version.
  return TaskKind{TaskKind::ModuleInstall{
      {{{host.host_version, std::move(name)}, version}, std::nullopt, sha('2'), "module"}}};
}

delta_update::Manifest files_manifest(std::string path) {
  delta_update::Manifest manifest;
  manifest.files.emplace(std::move(path),
                         delta_update::ManifestEntry{delta_update::ManifestEntry::New{
                             delta_update::FileHash::sha256(sha('c'))}});
  return manifest;
}

// Parent directories are created first, so nested paths such as "modules/core-5/core/lib.so" can
// be written in one call.
void make_tree(const fs::path& dir, std::initializer_list<const char*> files) {
  for (const char* file : files) {
    fs::create_directories((dir / file).parent_path());
    write_file(dir / file, "content");
  }
}

class Prepare : public testing::InstallRoot {
 protected:
  // The hosts are passed as the caller's current records, and run_to_end drives the returned work
  // to its result.
  support::ChainResult<std::vector<Host>> prepare(std::vector<Host> hosts,
                                                  std::vector<TaskKind> host_tasks,
                                                  std::vector<TaskKind> module_tasks,
                                                  const HostIdentifier& host = kHost) {
    return run_to_end(prepare_installs(pool(), root_dir(), host, database(), std::move(hosts),
                                       std::move(host_tasks), std::move(module_tasks)));
  }

  // A fresh staging directory holds nothing but the marker, as an empty regular file.
  void expect_fresh_staging(HostVersionTriple version) {
    const fs::path staging = installing_dir_path(root(), version);
    EXPECT_EQ(listing(staging), std::set<std::string>{kMarker});
    EXPECT_TRUE(fs::is_regular_file(staging / kMarker));
    EXPECT_EQ(fs::file_size(staging / kMarker), 0u);
  }
};

// An earlier run was interrupted: host 1.0.9 half staged (and a stray
// published directory beside it), module "extra" half installed into the
// installed host 1.0.8.
TEST_F(Prepare, ResetsATreeLeftHalfInstalled) {
  Host h8 = make_host({1, 0, 8}, kInstalled);
  h8.modules = {make_module(h8, "core", 4, kInstalled),
                make_module(h8, "extra", 2, kPendingInstall)};
  Host h9 = make_host({1, 0, 9}, kPendingInstall);
  h9.distro_manifest = files_manifest("bin/app");
  h9.modules = {make_module(h9, "core", 5, kPendingInstall)};
  // The records are stored before the trees are built, so prepare works from the same records it
  // is also given.
  store({h8, h9});
  make_tree(host_dir_path(root(), {1, 0, 8}),
            {"bin/app", "modules/core-4/core/lib.so", "modules/extra-2/extra/partial"});
  make_tree(installing_dir_path(root(), {1, 0, 9}),
            {".__quillar_updater_host_install_staging", "bin/half", "modules/core-5/core/half"});
  make_tree(host_dir_path(root(), {1, 0, 9}), {"bin/stray"});

  const std::vector<TaskKind> host_tasks{host_task({1, 0, 9})};
  // The extra task targets the installed host 1.0.8, while the core task targets the pending
  // 1.0.9.
  const std::vector<TaskKind> module_tasks{module_task(h9, "core", 5), module_task(h8, "extra", 2)};
  auto prepared = prepare({h8, h9}, host_tasks, module_tasks);
  ASSERT_TRUE(prepared) << prepared.error().debug();

  // The records come out as they went in: h9 keeps its pending core 5, and h8 keeps extra as
  // PendingInstall.
  Host h9_after = h9;
  h9_after.modules = {make_module(h9, "core", 5, kPendingInstall)};
  const std::vector<Host> expected{h8, h9_after};
  EXPECT_EQ(*prepared, expected);
  EXPECT_EQ(stored(), expected);

  // Only the half-installed extra-2 directory goes from 1.0.8, and the installed core-4 is left.
  EXPECT_EQ(listing(host_dir_path(root(), {1, 0, 8})),
            (std::set<std::string>{"bin/", "bin/app", "modules/", "modules/core-4/",
                                   "modules/core-4/core/", "modules/core-4/core/lib.so"}));
  // The stray published 1.0.9 directory is removed, and staging is reset to just the marker.
  EXPECT_FALSE(fs::exists(host_dir_path(root(), {1, 0, 9})));
  expect_fresh_staging({1, 0, 9});

  // After a failed download the same call returns every target to that state.
  make_tree(installing_dir_path(root(), {1, 0, 9}), {"bin/partial"});
  make_tree(host_dir_path(root(), {1, 0, 8}), {"modules/extra-2/extra/again"});
  // Feeding back the records from the first call shows the reset can be repeated: the same
  // records, a fresh staging directory and extra-2 removed again.
  auto again = prepare(*prepared, host_tasks, module_tasks);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, expected);
  EXPECT_EQ(stored(), expected);
  expect_fresh_staging({1, 0, 9});
  EXPECT_FALSE(fs::exists(host_dir_path(root(), {1, 0, 8}) / "modules" / "extra-2"));
}

// With no records at all, the pending host with its pending core module is stored, and a fresh
// staging directory is made.
TEST_F(Prepare, FirstInstallAddsThePendingRecords) {
  const Host h9 = make_host({1, 0, 9}, kPendingInstall);
  auto prepared = prepare({}, {host_task({1, 0, 9})}, {module_task(h9, "core", 5)});
  ASSERT_TRUE(prepared) << prepared.error().debug();
  Host expected = h9;
  expected.modules = {make_module(h9, "core", 5, kPendingInstall)};
  EXPECT_EQ(stored(), std::vector<Host>{expected});
  expect_fresh_staging({1, 0, 9});
}

// A PendingDelete target becomes PendingInstall with its module records dropped. Its distro
// manifest stays, and its published tree is removed.
TEST_F(Prepare, APendingDeleteHostIsResetAndKeepsItsDistroManifest) {
  Host h9 = make_host({1, 0, 9}, kPendingDelete);
  h9.distro_manifest = files_manifest("bin/app");
  h9.modules = {make_module(h9, "core", 5, kInstalled)};
  store({h9});
  make_tree(host_dir_path(root(), {1, 0, 9}), {"bin/app"});

  auto prepared = prepare({h9}, {host_task({1, 0, 9})}, {});
  ASSERT_TRUE(prepared) << prepared.error().debug();
  Host expected = h9;
  expected.install_state = kPendingInstall;
  expected.modules.clear();
  EXPECT_EQ(stored(), std::vector<Host>{expected});
  EXPECT_FALSE(fs::exists(host_dir_path(root(), {1, 0, 9})));
  expect_fresh_staging({1, 0, 9});
}

// The manifest names a bundle that is not in the published directory. The host is therefore reset
// to PendingInstall instead of being refused as already installed.
TEST_F(Prepare, AnInstalledHostWhoseTreeIsGoneIsPreparedAgain) {
  HostIdentifier osx = kHost;
  osx.platform = Platform::OSX;
  Host h9 = make_host({1, 0, 9}, kInstalled, false, osx);
  h9.distro_manifest = files_manifest("Quillar.app/Contents/Info.plist");
  store({h9}, osx);
  fs::create_directories(host_dir_path(root(), {1, 0, 9}));

  auto prepared = prepare({h9}, {host_task({1, 0, 9}, osx)}, {}, osx);
  ASSERT_TRUE(prepared) << prepared.error().debug();
  ASSERT_EQ(prepared->size(), 1u);
  EXPECT_EQ(prepared->front().install_state, kPendingInstall);
  EXPECT_EQ(stored(osx), *prepared);
  expect_fresh_staging({1, 0, 9});
}

// One refused set of tasks, with the records stored before the call and the error expected back.
struct Refusal {
  const char* name;
  std::vector<Host> hosts;
  std::vector<TaskKind> host_tasks;
  std::vector<TaskKind> module_tasks;
  std::string display;      // of the error
  bool inconsistent_state;  // carried as InconsistentInstallerState
};

void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

const std::vector<Refusal>& refusals() {
  // The host is installed as 1.0.9 with an installed core 5, a target that the first two rows try
  // to install again.
  static const Host installed = [] {
    Host host = make_host({1, 0, 9}, kInstalled);
    host.modules = {make_module(host, "core", 5, kInstalled)};
    return host;
  }();
  // Installing the installed host or its installed module is an InconsistentInstallerState. A
  // module whose host version has no record gives the plain kModuleForUnknownHost text. A module
  // name holding path separators is refused by name.
  static const std::vector<Refusal> rows{
      {"InstalledHost",
       {installed},
       {host_task({1, 0, 9})},
       {},
       "InconsistentInstallerState(Attempt to install something that's already installed.)",
       true},
      {"InstalledModule",
       {installed},
       {},
       {module_task(installed, "core", 5)},
       "InconsistentInstallerState(Attempt to install something that's already installed.)",
       true},
      {"ModuleOfAnUnknownHost",
       {installed},
       {},
       {module_task(make_host({1, 0, 8}, kInstalled), "core", 4)},
       std::string(kModuleForUnknownHost),
       false},
      {"ModuleNamedAPath",
       {installed},
       {},
       {module_task(installed, "../../etc", 1)},
       "invalid module name \"../../etc\": it must be one path component",
       false},
  };
  return rows;
}

class PrepareRefuses : public Prepare, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PrepareRefuses, WithoutWritingTheRecords) {
  const Refusal& row = GetParam();
  store(row.hosts);
  // A tree is put on disk so that the listing taken before the call can show nothing was touched.
  make_tree(host_dir_path(root(), {1, 0, 9}), {"bin/app", "modules/core-5/core/lib.so"});
  const auto tree_before = listing(root());

  auto prepared = prepare(row.hosts, row.host_tasks, row.module_tasks);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), row.display);
  // The downcast gives a value only when the error is an UpdaterError, which the rows expect
  // exactly when inconsistent_state is set.
  auto error = downcast_updater_error(prepared.error());
  EXPECT_EQ(error.has_value(), row.inconsistent_state);
  if (error) {
    const auto* state = error->get_if<UpdaterError::InconsistentInstallerState>();
    ASSERT_NE(state, nullptr) << error->debug();
    // The inner error carries the kAlreadyInstalled text that is also part of the display string
    // above.
    EXPECT_EQ(state->error.display(), kAlreadyInstalled);
  }
  // A refusal writes no records and changes no files.
  EXPECT_EQ(stored(), row.hosts);
  EXPECT_EQ(listing(root()), tree_before);
}

INSTANTIATE_TEST_SUITE_P(Targets, PrepareRefuses, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty module name fails with InvalidInput while the pending host's staged file is still in
// place, showing that names are checked before any directory is reset.
TEST_F(Prepare, ABadModuleNameIsRefusedBeforeTheTreeIsReconciled) {
  Host h9 = make_host({1, 0, 9}, kPendingInstall, true);
  store({h9});
  make_tree(installing_dir_path(root(), {1, 0, 9}), {"bin/app"});
  auto prepared = prepare({h9}, {}, {module_task(h9, "", 1)});
  ASSERT_FALSE(prepared);
  const auto* io = prepared.error().get<support::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), support::IoErrorKind::InvalidInput);
  EXPECT_TRUE(fs::exists(installing_dir_path(root(), {1, 0, 9}) / "bin" / "app"));
  EXPECT_EQ(stored(), std::vector<Host>{h9});
}

using PrepareDeathTest = Prepare;

TEST_F(PrepareDeathTest, ATaskOfTheWrongKindAborts) {
  // The threadsafe style re-executes the test binary for the dying child instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Host h9 = make_host({1, 0, 9}, kPendingInstall);
  // A module task in the host list must abort with the invariant message, as must a host task in
  // the module list.
  EXPECT_DEATH((void)prepare({}, {module_task(h9, "core", 5)}, {}),
               "invariant: host install task isn't a host install task");
  EXPECT_DEATH((void)prepare({h9}, {}, {host_task({1, 0, 9})}),
               "invariant: module install task isn't a module install task");
}

class Record : public testing::InstallRoot {
 protected:
  // The transaction is moved in, so each call needs its own transaction from begin_transaction.
  support::ChainResult<void> record(Transaction transaction, const Manifest& manifest) {
    return run_to_end(record_last_update(pool(), std::move(transaction), root_dir(), kHost,
                                         database(), manifest));
  }

  // A read error fails the test and yields nullopt, so only a successful read can equal manifest_.
  std::optional<Manifest> latest() {
    auto manifest = get_latest_manifest(database(), kHost);
    EXPECT_TRUE(manifest) << manifest.error().debug();
    return manifest ? *manifest : std::nullopt;
  }

  // The stored manifest must equal this one, with its full 1.0.9 package, core required and
  // metadata version 3.
  Manifest manifest_ = [] {
    Manifest manifest;
    manifest.host_updates.full = {{1, 0, 9}, sha('1'), 1024, "https://x/full"};
    manifest.host_updates.required_modules = {"core"};
    manifest.metadata_version = 3;
    return manifest;
  }();
};

// Even with nothing planned, the call publishes the complete staged 1.0.8, marks it Installed and
// stores the manifest.
TEST_F(Record, AnEmptyPlanReconcilesAndStoresTheManifest) {
  // Left complete by an earlier run.
  store({make_host({1, 0, 8}, kPendingInstall, true)});
  make_tree(installing_dir_path(root(), {1, 0, 8}), {"bin/app"});

  auto transaction = begin_transaction(database());
  ASSERT_TRUE(transaction);
  auto recorded = record(std::move(*transaction), manifest_);
  ASSERT_TRUE(recorded) << recorded.error().debug();

  EXPECT_EQ(latest(), manifest_);
  // The raw value stored under this key is the manifest's JSON text, not only something that
  // parses back to it.
  auto text = get_value(database().lock(), "latest/host/app/stavik/linux/x64");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, manifest_to_json(manifest_));
  EXPECT_EQ(stored(), std::vector<Host>{make_host({1, 0, 8}, kInstalled)});
  EXPECT_TRUE(fs::exists(host_dir_path(root(), {1, 0, 8}) / "bin" / "app"));
}

TEST_F(Record, PublishesTheStagedHostOfTheRun) {
  const Host h9 = make_host({1, 0, 9}, kPendingInstall);
  auto prepared =
      run_to_end(prepare_installs(pool(), root_dir(), kHost, database(), {}, {host_task({1, 0, 9})},
                                  {module_task(h9, "core", 5)}));
  ASSERT_TRUE(prepared) << prepared.error().debug();
  // What the installs and the executor do in between.
  make_tree(installing_dir_path(root(), {1, 0, 9}), {"bin/app", "modules/core-5/core/lib.so"});
  std::vector<Host> hosts = *prepared;
  // These changes mark the run as finished: staging complete and core installed.
  hosts.front().staging_complete = true;
  hosts.front().modules.front().install_state = kInstalled;
  auto transaction = begin_transaction(database());
  ASSERT_TRUE(transaction);
  // The records are written after the transaction begins, and record_last_update commits that
  // transaction.
  ASSERT_TRUE(put_hosts(database(), kHost, hosts));

  auto recorded = record(std::move(*transaction), manifest_);
  ASSERT_TRUE(recorded) << recorded.error().debug();

  // Staging is moved to the published path. The record turns Installed, with staging_complete
  // cleared.
  EXPECT_FALSE(fs::exists(installing_dir_path(root(), {1, 0, 9})));
  EXPECT_EQ(listing(host_dir_path(root(), {1, 0, 9})),
            (std::set<std::string>{"bin/", "bin/app", "modules/", "modules/core-5/",
                                   "modules/core-5/core/", "modules/core-5/core/lib.so"}));
  Host expected = hosts.front();
  expected.staging_complete = false;
  expected.install_state = kInstalled;
  EXPECT_EQ(stored(), std::vector<Host>{expected});
  EXPECT_EQ(latest(), manifest_);
}

// The record is complete but there is no tree to publish, so reconciliation fails with NotFound
// after the commit. The committed records stay, but no manifest is stored.
TEST_F(Record, AFailedReconciliationKeepsWhatWasCommitted) {
  // Complete, but neither tree is on disk.
  const std::vector<Host> hosts{make_host({1, 0, 9}, kPendingInstall, true)};
  auto transaction = begin_transaction(database());
  ASSERT_TRUE(transaction);
  ASSERT_TRUE(put_hosts(database(), kHost, hosts));

  auto recorded = record(std::move(*transaction), manifest_);
  ASSERT_FALSE(recorded);
  ASSERT_NE(recorded.error().get<support::IoError>(), nullptr);
  EXPECT_EQ(recorded.error().get<support::IoError>()->kind(), support::IoErrorKind::NotFound);
  EXPECT_EQ(stored(), hosts);
  EXPECT_EQ(latest(), std::nullopt);
}

}  // namespace
}  // namespace updater_client
