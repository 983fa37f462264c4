/*
 * Drives garbage collection over a scratch install root. Each test lays out host trees and stores
 * host records, and some set a pinned or running manifest in the shared slots or a latest manifest
 * in the database. The test then runs run_collection and checks the stored records, what remains
 * on disk and any analytics answers. The Windows tests cover the x86-to-x64 transition, where a
 * flag file and the other architecture's records decide whether the x86 install is removed,
 * blocked or left alone. collect passes in the fixture's open database; OperationAnswersOk closes
 * it instead, so collect_garbage opens its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/install/execute.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/lib/garbage_collection.hpp"
#include "updater_client/src/lib/gc_sweep.hpp"
#include "updater_client/src/metrics.hpp"
#include "updater_client/src/store/records.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::make_host;
using testing::make_module;
using IS = InstallState;

// finish wraps a void task in one that yields 0, so that run_void can drive it with run_to_end.
asio::awaitable<int> finish(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return 0;
}
void run_void(asio::awaitable<void> task) { testing::run_to_end(finish(std::move(task))); }

const HostIdentifier kWinX64{HostName::APP, ReleaseChannel::STAVIK, Platform::WIN, Arch::X64};
const HostIdentifier kWinX86{HostName::APP, ReleaseChannel::STAVIK, Platform::WIN, Arch::X86};

// Names `host` as the full host update and, when `module` is given, adds module "m" at that
// version for the same host.
Manifest manifest_for(HostVersionTriple host, std::optional<std::uint32_t> module = {}) {
  Manifest manifest;
  manifest.host_updates.full.host_version = host;
  if (module) {
    ModuleUpdates updates;
    updates.full.host_version = host;
    updates.full.module_version = *module;
    manifest.host_updates.modules.emplace("m", updates);
  }
  return manifest;
}

class GcCollect : public testing::InstallRoot {
 protected:
  void use(const HostIdentifier& host) { settings_.host = host; }

  // A published host tree with a file, and the given module trees in it.
  void make_tree(HostVersionTriple version, std::vector<std::string> modules = {}) {
    fs::path dir = host_dir_path(root(), version);
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "app") << "app";
    for (const auto& module : modules) fs::create_directories(dir / "modules" / module / "x");
  }
  // Every listed module is recorded as Installed under this host, and staging_complete is false.
  Host host_with(HostVersionTriple version, IS state,
                 std::vector<std::pair<std::string, std::uint32_t>> modules = {}) {
    Host host = make_host(version, state, false, settings_.host);
    for (auto& [name, v] : modules)
      host.modules.push_back(make_module(host, name, v, IS::Installed));
    return host;
  }
  void store_latest(const Manifest& manifest, const HostIdentifier& host) {
    ASSERT_TRUE(put_manifest(database(), latest_manifest_key(host_key(host)), manifest));
  }

  // settings_ is copied at call time, so changes from use() or to transition_flag_dir take effect
  // on the next call. Answers go to answers_ under request id 7.
  support::ChainResult<void> collect() {
    settings_.root_path = root().string();
    auto callback = std::make_shared<const ResponseCallback>(
        [this](request_id, UpdaterResponse response) { answers_.push_back(std::move(response)); });
    auto settings = std::make_shared<const BootstrapSettings>(settings_);
    return testing::run_to_end(
        run_collection(pool(), settings, slots_, Responder{callback, 7}, database(), root_dir()));
  }
  // Only Analytics answers are kept, each read as its TransitionStatus text.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& answer : answers_) {
      const auto* analytics = answer.get_if<UpdaterResponse::Analytics>();
      if (!analytics) continue;
      out.push_back(std::get<TransitionStatus>(analytics->metrics->value).transition_status);
    }
    return out;
  }
  // Unlike testing::listing, this takes only the names directly under the root, still leaving out
  // the database files.
  std::set<std::string> top_level() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(root())) {
      std::string name = entry.path().filename().string();
      if (!name.starts_with("installer.db")) out.insert(name);
    }
    return out;
  }

  BootstrapSettings settings_{.root_path = {},
                              .repository_url = {},
                              .transition_flag_dir = {},
                              .platform_version = {},
                              .host = testing::kHost};
  std::shared_ptr<ManifestSlots> slots_ = std::make_shared<ManifestSlots>();
  std::vector<UpdaterResponse> answers_;
};

// With no stored records, the download directory goes, an unrecorded host tree stays, an empty
// list is written, and nothing is answered.
TEST_F(GcCollect, NothingStoredRemovesOnlyDownload) {
  fs::create_directories(root() / "download" / "incoming");
  std::ofstream(root() / "download" / testing::sha('a')) << "package";
  make_tree({1, 0, 0});
  ASSERT_TRUE(collect());
  EXPECT_EQ(top_level(), (std::set<std::string>{"app-1.0.0"}));
  EXPECT_EQ(stored_text(), "[]");
  EXPECT_TRUE(answers_.empty());
}

// Without manifests, the newest Installed host wins. The older host loses its record, tree and
// .installing directory, while the newest keeps every module.
TEST_F(GcCollect, NewestInstalledHostStays) {
  make_tree({1, 0, 5}, {"m-1"});
  fs::create_directories(installing_dir_path(root(), {1, 0, 5}));
  make_tree({1, 0, 7}, {"m-2", "n-1"});
  Host old_host = host_with({1, 0, 5}, IS::Installed, {{"m", 1}});
  Host newest = host_with({1, 0, 7}, IS::Installed, {{"m", 2}, {"n", 1}});
  store({old_host, newest});
  ASSERT_TRUE(collect());
  EXPECT_EQ(stored(), (std::vector<Host>{newest}));
  EXPECT_EQ(top_level(), (std::set<std::string>{"app-1.0.7"}));
  EXPECT_TRUE(fs::is_directory(root() / "app-1.0.7" / "modules" / "n-1"));
}

// A pinned manifest keeps the older 1.0.5 beside the newest host. Of its m modules only version 3,
// which the manifest names, survives; m-4 goes from both record and disk.
TEST_F(GcCollect, PinnedManifestKeepsOnlyItsModules) {
  make_tree({1, 0, 5}, {"m-3", "m-4"});
  make_tree({1, 0, 7});
  Host pinned = host_with({1, 0, 5}, IS::Installed, {{"m", 3}, {"m", 4}});
  Host newest = host_with({1, 0, 7}, IS::Installed);
  store({pinned, newest});
  slots_->set(ManifestKind::Pinned, manifest_for({1, 0, 5}, 3));
  ASSERT_TRUE(collect());
  Host expected = pinned;
  expected.modules.pop_back();
  EXPECT_EQ(stored(), (std::vector<Host>{expected, newest}));
  EXPECT_TRUE(fs::exists(root() / "app-1.0.5" / "modules" / "m-3"));
  EXPECT_FALSE(fs::exists(root() / "app-1.0.5" / "modules" / "m-4"));
}

// The running manifest keeps the PendingInstall 2.0.0 with its .installing directory, which ends
// up as the only entry left; the stray 0.9.0 is removed.
TEST_F(GcCollect, RunningManifestKeepsPendingInstallHost) {
  Host running = host_with({2, 0, 0}, IS::PendingInstall);
  fs::create_directories(installing_dir_path(root(), {2, 0, 0}));
  Host stray = host_with({0, 9, 0}, IS::PendingInstall);
  fs::create_directories(installing_dir_path(root(), {0, 9, 0}));
  store({running, stray});
  slots_->set(ManifestKind::Running, manifest_for({2, 0, 0}));
  ASSERT_TRUE(collect());
  EXPECT_EQ(stored(), (std::vector<Host>{running}));
  EXPECT_EQ(top_level(), (std::set<std::string>{".app-2.0.0.installing"}));
}

// The latest manifest names m 7, so the record keeps only that module. On disk, m-6 is removed
// while n-1, which the manifest does not name, stays.
TEST_F(GcCollect, LatestManifestPrunesModules) {
  make_tree({1, 0, 7}, {"m-6", "m-7", "n-1"});
  Host newest = host_with({1, 0, 7}, IS::Installed, {{"m", 6}, {"m", 7}, {"n", 1}});
  store({newest});
  store_latest(manifest_for({1, 0, 7}, 7), testing::kHost);
  ASSERT_TRUE(collect());
  Host expected = newest;
  expected.modules = {newest.modules[1]};
  EXPECT_EQ(stored(), (std::vector<Host>{expected}));
  EXPECT_FALSE(fs::exists(root() / "app-1.0.7" / "modules" / "m-6"));
  EXPECT_TRUE(fs::exists(root() / "app-1.0.7" / "modules" / "n-1"));
}

// A RELEASES entry for App-1.0.5 keeps that host on Windows only. The Linux pass runs first and
// removes app-1.0.5, and the Windows pass then recreates it.
TEST_F(GcCollect, ReleasesKeepHostOnWinOnly) {
  fs::create_directories(root() / "packages");
  std::ofstream(root() / "packages" / "RELEASES") << "S App-1.0.5-full.nupkg 1\n";
  for (const auto& host : {testing::kHost, kWinX86}) {
    use(host);
    make_tree({1, 0, 5});
    make_tree({1, 0, 7});
    store({host_with({1, 0, 5}, IS::Installed), host_with({1, 0, 7}, IS::Installed)}, host);
    ASSERT_TRUE(collect());
    EXPECT_EQ(stored(host)->size(), host.platform == Platform::WIN ? 2u : 1u);
    EXPECT_EQ(fs::exists(root() / "app-1.0.5"), host.platform == Platform::WIN);
  }
}

// With a file where the 1.0.5 tree belongs, the record is kept as PendingDelete with its modules
// dropped. Once a real tree stands there, the next run removes both record and tree.
TEST_F(GcCollect, UnremovableHostDirStaysPendingDelete) {
  std::ofstream(host_dir_path(root(), {1, 0, 5})) << "a file where a tree should be";
  make_tree({1, 0, 7});
  Host newest = host_with({1, 0, 7}, IS::Installed);
  store({host_with({1, 0, 5}, IS::PendingInstall, {{"m", 1}}), newest});
  ASSERT_TRUE(collect());
  Host stuck = host_with({1, 0, 5}, IS::PendingDelete);
  EXPECT_EQ(stored(), (std::vector<Host>{stuck, newest}));

  // Once the path can be removed, the next run takes the record away.
  fs::remove(host_dir_path(root(), {1, 0, 5}));
  make_tree({1, 0, 5});
  ASSERT_TRUE(collect());
  EXPECT_EQ(stored(), (std::vector<Host>{newest}));
  EXPECT_EQ(top_level(), (std::set<std::string>{"app-1.0.7"}));
}

// A run killed after it stored its marks and while it was removing app-1.0.5:
// no Installed record names the half-removed tree, and the next run ends
// where an uninterrupted one would have.
TEST_F(GcCollect, InterruptedSweepIsFinishedByNextRun) {
  make_tree({1, 0, 5}, {"m-1"});
  make_tree({1, 0, 7}, {"m-1", "m-2"});
  Host old_host = host_with({1, 0, 5}, IS::Installed, {{"m", 1}});
  Host newest = host_with({1, 0, 7}, IS::Installed, {{"m", 1}, {"m", 2}});
  store({old_host, newest});
  store_latest(manifest_for({1, 0, 7}, 2), testing::kHost);

  // The steps of a run up to its first removals.
  std::vector<Host> hosts = *stored();
  ReferencedModules modules;
  collect_manifest_versions(modules, manifest_for({1, 0, 7}, 2));
  HostVersionSet referenced = {{1, 0, 7}};
  SweepRemovals removals;
  mark_host_sweep(hosts, modules, referenced, removals);
  mark_module_sweep(hosts, modules, removals);
  store(hosts);
  fs::remove_all(root() / "app-1.0.5" / "modules");
  fs::remove_all(root() / "app-1.0.7" / "modules" / "m-1" / "x");

  // Marked records may not call 1.0.5 or any module version 1 Installed; the host check looks only
  // at the third version number.
  auto marked = stored();
  ASSERT_TRUE(marked);
  for (const auto& host : *marked) {
    EXPECT_NE(host.install_state == IS::Installed && host.host_version.version.third == 5, true);
    for (const auto& module : host.modules)
      EXPECT_FALSE(module.install_state == IS::Installed && module.module_version.version == 1);
  }

  // The next run finishes the work: m-1 leaves app-1.0.7 completely and app-1.0.5 is gone.
  ASSERT_TRUE(collect());
  Host expected = newest;
  expected.modules = {newest.modules[1]};
  EXPECT_EQ(stored(), (std::vector<Host>{expected}));
  EXPECT_EQ(
      testing::listing(root() / "app-1.0.7"),
      (std::set<std::string>{"bin/", "bin/app", "modules/", "modules/m-2/", "modules/m-2/x/"}));
  EXPECT_EQ(top_level(), (std::set<std::string>{"app-1.0.7"}));
}

// An x86 host with the transition flag reports Blocked and leaves both the flag and its records as
// they were.
TEST_F(GcCollect, X86WithFlagIsBlocked) {
  testing::ScratchDir flags;
  std::ofstream(flags.path() / ".win_arch_transition") << "";
  settings_.transition_flag_dir = flags.path().string();
  use(kWinX86);
  store({host_with({1, 0, 7}, IS::Installed)}, kWinX86);
  ASSERT_TRUE(collect());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Blocked: Transition flag exists"}));
  EXPECT_TRUE(fs::exists(flags.path() / ".win_arch_transition"));
  EXPECT_EQ(stored(kWinX86)->size(), 1u);
}

// With neither a flag nor x86 records, x64 reports success with both values false, and its
// update_id equals the install id stored in the database.
TEST_F(GcCollect, X64WithoutFlagOrX86State) {
  use(kWinX64);
  ASSERT_TRUE(collect());
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"Success: Transition flag: false, x86 metadata: false"}));
  // The record carries the stored install id.
  auto install_id = get_install_id(database().lock());
  // get_install_id yields a result holding an optional, so both layers must be present.
  ASSERT_TRUE(install_id && *install_id);
  const auto& analytics = answers_.at(0).get<UpdaterResponse::Analytics>();
  EXPECT_EQ(std::get<TransitionStatus>(analytics.metrics->value).update_id, **install_id);
}

// Checks the random version 4 UUID form: 36 lowercase hex characters with hyphens at 8, 13, 18 and
// 23, version digit 4 at 14, and variant 8, 9, a or b at 19. Two calls must differ.
TEST(GcUpdateId, RandomVersionFourUuid) {
  std::string id = new_update_id();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(id, new_update_id());
}

// When the running manifest names 2.0.0 and an x86 record has that version, x64 does nothing: no
// status is sent, and the x86 record and tree are kept.
TEST_F(GcCollect, X64WaitsForRunningX86Version) {
  use(kWinX64);
  make_tree({2, 0, 0});
  Host x86 = make_host({2, 0, 0}, IS::Installed, false, kWinX86);
  store({x86}, kWinX86);
  slots_->set(ManifestKind::Running, manifest_for({2, 0, 0}));
  ASSERT_TRUE(collect());
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(stored(kWinX86), (std::vector<Host>{x86}));
  EXPECT_TRUE(fs::exists(root() / "app-2.0.0"));
}

// With the flag and x86 records present, x64 removes the x86 install. The flag file, the x86 host
// row and its latest manifest all go, along with the x86-only app-1.0.3 tree and the x86 module
// m-6. The shared 1.0.7 tree and x64's own m-7 stay.
TEST_F(GcCollect, X64RemovesX86Install) {
  testing::ScratchDir flags;
  std::ofstream(flags.path() / ".win_arch_transition") << "";
  settings_.transition_flag_dir = flags.path().string();
  use(kWinX64);
  make_tree({1, 0, 7}, {"m-7", "m-6"});
  make_tree({1, 0, 3});
  Host own = host_with({1, 0, 7}, IS::Installed, {{"m", 7}});
  store({own}, kWinX64);
  Host shared = make_host({1, 0, 7}, IS::Installed, false, kWinX86);
  shared.modules = {make_module(shared, "m", 6, IS::Installed)};
  store({shared, make_host({1, 0, 3}, IS::Installed, false, kWinX86)}, kWinX86);
  store_latest(manifest_for({1, 0, 3}), kWinX86);

  ASSERT_TRUE(collect());
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"Success: Transition flag: true, x86 metadata: true"}));
  EXPECT_FALSE(fs::exists(flags.path() / ".win_arch_transition"));
  // The result is absent rather than an empty list, so the row itself is gone.
  EXPECT_EQ(stored(kWinX86), std::nullopt);
  auto latest = get_latest_manifest(database(), kWinX86);
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, std::nullopt);
  EXPECT_EQ(stored(kWinX64), (std::vector<Host>{own}));
  EXPECT_EQ(top_level(), (std::set<std::string>{"app-1.0.7"}));
  EXPECT_TRUE(fs::exists(root() / "app-1.0.7" / "modules" / "m-7"));
  EXPECT_FALSE(fs::exists(root() / "app-1.0.7" / "modules" / "m-6"));
}

TEST_F(GcCollect, OperationAnswersOk) {
  // Closing the fixture's connection lets collect_garbage open the database itself.
  database_.reset();
  settings_.root_path = root().string();
  std::vector<UpdaterResponse> answers;
  auto callback =
      std::make_shared<const ResponseCallback>([&](request_id id, UpdaterResponse response) {
        // Every answer carries the request id that was given to the Responder.
        EXPECT_EQ(id, 3u);
        answers.push_back(std::move(response));
      });
  run_void(collect_garbage(pool(), std::make_shared<const BootstrapSettings>(settings_), slots_,
                           Responder{callback, 3}, "collect_garbage"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].is<UpdaterResponse::Ok>());
}

}  // namespace
}  // namespace updater_client
