// Update runs on an installed host: the next version through delta packages
// of the host and its module, and a module added to the installed host.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/package_description.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "updater_client/tests/run_test_support.hpp"

namespace updater_client::run_test {
namespace {

namespace fs = std::filesystem;
using tests::support::PackageDescription;

// Versions of the installed base and of the next release reached through deltas.
const HostVersionTriple k100{1, 0, 0};
const HostVersionTriple k101{1, 0, 1};

// A fixed seed makes the same bytes on every run, so packages and expected trees repeat exactly.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The installed release 1.0.0 and its module spell 1, and what 1.0.1 makes
// of them.
struct Files {
  // Both app versions use seed 1, so they share the same random body. They differ only in the
  // version prefix and the "tail" suffix, which keeps the binary diff between them small.
  std::string app_old = "app 1.0.0 " + random_bytes(3000, 1);
  std::string app_new = "app 1.0.1 " + random_bytes(3000, 1) + "tail";
  std::string core_old = random_bytes(40000, 2);
  // The initializer reads core_old, which is declared above it and so already built. It flips the
  // bytes at 100 and 30000 and appends "grown".
  std::string core_new = [this] {
    std::string bytes = core_old;
    bytes[100] ^= 0x5a;
    bytes[30000] ^= 0x33;
    return bytes + "grown";
  }();
  std::string words_old = "alpha beta gamma";
  std::string words_new = "alpha beta gamma delta";
};

// A null manifest yields an empty set rather than failing.
std::set<std::string> file_keys(const delta_update::SharedManifest& manifest) {
  std::set<std::string> keys;
  if (manifest)
    for (const auto& [path, entry] : manifest->files) keys.insert(path);
  return keys;
}

// Returns the first record with that version, or nullptr when none has it.
const Host* find_host(const std::vector<Host>& hosts, const HostVersionTriple& version) {
  for (const Host& host : hosts)
    if (host.host_version.version == version) return &host;
  return nullptr;
}

class DeltaRunTest : public RunTest {
 protected:
  // Release 1.0.0 as a full package of four files plus the required module spell 1, published
  // under metadata version 1.
  Manifest base_manifest() const {
    Manifest m;
    m.host_updates.full = host_package(k100, "host-1.0.0.pkg",
                                       PackageDescription()
                                           .add_new("bin/app", files_.app_old, 0755)
                                           .add_new("lib/core.bin", files_.core_old)
                                           .add_new("share/readme", "read me")
                                           .add_new("doc/changes", "old notes")
                                           .plain_package());
    ModuleUpdates spell;
    spell.full = module_package(k100, 1, "spell-1.pkg",
                                PackageDescription()
                                    .add_new("spell.dat", files_.words_old)
                                    .add_new("rules.txt", "rules v1")
                                    .plain_package());
    m.host_updates.modules["spell"] = spell;
    m.host_updates.required_modules = {"spell"};
    m.metadata_version = 1;
    return m;
  }

  // Installs 1.0.0 through a first run and returns what its tree holds.
  std::map<std::string, std::string> install_base() {
    // After a successful run the last answer is described as "manifest"; the snapshot is then
    // compared with the tree after the next run.
    serve(base_manifest());
    const auto answers = update();
    EXPECT_EQ(describe(answers.back()), "manifest");
    return tests::support::tree_contents(root() / "app-1.0.0");
  }

  Files files_;
};

TEST_F(DeltaRunTest, TheHostAndItsModuleMoveToTheNextVersionThroughDeltas) {
  const auto base_tree = install_base();
  ASSERT_TRUE(base_tree.contains("modules/spell-1/spell/spell.dat"));

  Manifest next;
  // The full packages hold placeholder text. The request counts below must show they are never
  // fetched, proving the deltas were used.
  next.host_updates.full = host_package(k101, "host-1.0.1.pkg", "full package, never fetched");
  // One delta from 1.0.0 patches two files, keeps readme, adds new.txt and deletes doc/changes.
  next.host_updates.deltas = {
      host_package(k100, "host-1.0.0-1.0.1.pkg",
                   PackageDescription()
                       .add_bsdiff("bin/app", files_.app_old, files_.app_new, 0755)
                       .add_bsdiff("lib/core.bin", files_.core_old, files_.core_new)
                       .add_existing("share/readme", "read me")
                       .add_new("share/new.txt", "fresh")
                       .add_deleted("doc/changes")
                       .plain_package())};
  ModuleUpdates spell;
  spell.full = module_package(k101, 2, "spell-2.pkg", "full package, never fetched");
  spell.deltas = {module_package(k100, 1, "spell-1-2.pkg",
                                 PackageDescription()
                                     .add_bsdiff("spell.dat", files_.words_old, files_.words_new)
                                     .add_existing("rules.txt", "rules v1")
                                     .add_new("extra.dat", "more")
                                     .plain_package())};
  next.host_updates.modules["spell"] = spell;
  next.host_updates.required_modules = {"spell"};
  next.metadata_version = 2;
  serve(next);

  const auto answers = update();
  ASSERT_EQ(describe(answers.back()), "manifest")
      << ::testing::PrintToString(describe_all(answers));
  EXPECT_EQ(answers.back().get_if<UpdaterResponse::ManifestInfo>()->manifest, next);
  // Each delta is fetched exactly once, and neither full package is fetched.
  EXPECT_EQ(requests_for("host-1.0.0-1.0.1.pkg"), 1u);
  EXPECT_EQ(requests_for("spell-1-2.pkg"), 1u);
  EXPECT_EQ(requests_for("host-1.0.1.pkg"), 0u);
  EXPECT_EQ(requests_for("spell-2.pkg"), 0u);

  // doc/changes is gone and readme is carried over. The module lands under modules/spell-2/spell
  // with its patched, kept and added files.
  const std::map<std::string, std::string> expected = {
      {"bin", "dir"},
      {"bin/app", "file " + files_.app_new},
      {"lib", "dir"},
      {"lib/core.bin", "file " + files_.core_new},
      {"share", "dir"},
      {"share/readme", "file read me"},
      {"share/new.txt", "file fresh"},
      {"modules", "dir"},
      {"modules/spell-2", "dir"},
      {"modules/spell-2/spell", "dir"},
      {"modules/spell-2/spell/spell.dat", "file " + files_.words_new},
      {"modules/spell-2/spell/rules.txt", "file rules v1"},
      {"modules/spell-2/spell/extra.dat", "file more"},
  };
  EXPECT_TRUE(tests::support::tree_contents(root() / "app-1.0.1") == expected);
  // The executable mode given to bin/app in the delta must survive on the new tree.
  EXPECT_EQ(fs::status(root() / "app-1.0.1" / "bin" / "app").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The base stays as it was (garbage collection is a separate request).
  EXPECT_TRUE(tests::support::tree_contents(root() / "app-1.0.0") == base_tree);
  // No staging directory is left once 1.0.1 is published.
  EXPECT_FALSE(fs::exists(root() / ".app-1.0.1.installing"));

  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  const Host* old_host = find_host(hosts, k100);
  const Host* new_host = find_host(hosts, k101);
  ASSERT_TRUE(old_host && new_host);
  EXPECT_EQ(old_host->install_state, InstallState::Installed);
  EXPECT_EQ(new_host->install_state, InstallState::Installed);
  // The stored file list of the new host still names doc/changes.
  EXPECT_EQ(file_keys(new_host->distro_manifest),
            (std::set<std::string>{"bin/app", "doc/changes", "lib/core.bin", "share/new.txt",
                                   "share/readme"}));
  ASSERT_EQ(new_host->modules.size(), 1u);
  const Module& module = new_host->modules[0];
  EXPECT_EQ(module.module_version.module.name, "spell");
  EXPECT_EQ(module.module_version.version, 2u);
  EXPECT_EQ(module.module_version.module.host_version.version, k101);
  EXPECT_EQ(module.install_state, InstallState::Installed);
  EXPECT_EQ(file_keys(module.distro_manifest),
            (std::set<std::string>{"extra.dat", "rules.txt", "spell.dat"}));
  EXPECT_EQ(stored_latest(), next);

  // The metrics name the bases the deltas started from.
  const auto metrics = install_metrics(answers);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].name_target, "host");
  EXPECT_EQ(metrics[0].host_version_from, k100);
  EXPECT_EQ(metrics[0].module_version_from, std::nullopt);
  EXPECT_EQ(metrics[1].name_target, "spell");
  EXPECT_EQ(metrics[1].host_version_target, k101);
  EXPECT_EQ(metrics[1].host_version_from, k100);
  EXPECT_EQ(metrics[1].module_version_from, 1u);
  const auto combined = combined_metrics(answers);
  ASSERT_TRUE(combined);
  EXPECT_TRUE(combined->success);
  EXPECT_EQ(combined->update_id, metrics[0].update_id);
}

// The next manifest is the base plus a new required module, dict 3, for the same host version
// 1.0.0.
TEST_F(DeltaRunTest, AModuleAddedToTheInstalledHostGoesIntoItsPublishedTree) {
  auto base_tree = install_base();

  Manifest next = base_manifest();
  ModuleUpdates dict;
  dict.full = module_package(k100, 3, "dict-3.pkg",
                             PackageDescription()
                                 .add_new("words.txt", "aardvark")
                                 .add_new("sub/more.txt", "zebra")
                                 .plain_package());
  next.host_updates.modules["dict"] = dict;
  next.host_updates.required_modules = {"spell", "dict"};
  next.metadata_version = 2;
  serve(next);

  const auto answers = update();
  ASSERT_EQ(describe(answers.back()), "manifest");
  const std::vector<std::string> texts = describe_all(answers);
  ASSERT_GE(texts.size(), 2u);
  // Only dict is downloaded and installed: the first two answers wait on its tasks, and no answer
  // mentions host or spell.
  EXPECT_EQ(texts[0], "wait dl:dict");
  EXPECT_EQ(texts[1], "wait in:dict");
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("host"), std::string::npos) << text;
    EXPECT_EQ(text.find("spell"), std::string::npos) << text;
  }
  // The counts of 1 for host-1.0.0.pkg and spell-1.pkg come from the first run alone; this run
  // fetches only dict.
  EXPECT_EQ(requests_for("dict-3.pkg"), 1u);
  EXPECT_EQ(requests_for("host-1.0.0.pkg"), 1u);
  EXPECT_EQ(requests_for("spell-1.pkg"), 1u);

  // dict is added into the already published 1.0.0 tree under modules/dict-3/dict, and the rest of
  // that tree is unchanged.
  base_tree["modules/dict-3"] = "dir";
  base_tree["modules/dict-3/dict"] = "dir";
  base_tree["modules/dict-3/dict/words.txt"] = "file aardvark";
  base_tree["modules/dict-3/dict/sub"] = "dir";
  base_tree["modules/dict-3/dict/sub/more.txt"] = "file zebra";
  EXPECT_TRUE(tests::support::tree_contents(root() / "app-1.0.0") == base_tree);
  EXPECT_FALSE(fs::exists(root() / ".app-1.0.0.installing"));

  // A single host record remains Installed and now holds both modules, each Installed.
  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].install_state, InstallState::Installed);
  std::map<std::string, InstallState> modules;
  for (const Module& module : hosts[0].modules)
    modules[module.module_version.module.name + "-" +
            std::to_string(module.module_version.version)] = module.install_state;
  EXPECT_EQ(modules, (std::map<std::string, InstallState>{{"dict-3", InstallState::Installed},
                                                          {"spell-1", InstallState::Installed}}));
  EXPECT_EQ(stored_latest(), next);
}

}  // namespace
}  // namespace updater_client::run_test
