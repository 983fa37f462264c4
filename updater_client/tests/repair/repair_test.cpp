// Repair against the local update service: damaged host and module trees
// are installed again, intact ones are left alone, the marks are stored
// before the update runs, and records without a distro manifest stop it.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/io_error.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/update_service/local_update_service.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/repair/repair.hpp"
#include "updater_client/tests/engine_service_fixture.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::find_module;
using testing::finished;
using tests::support::run_to_end;

// Fixture for the repair tests. It adds to ServedRoot a helper that runs one repair to its final
// answer, a helper that corrupts a file in place and a check that the whole installation was
// restored.
class Repair : public testing::ServedRoot {
 protected:
  // Clears earlier answers first, so the answer returned is this repair's own last answer. The
  // expected vector {true} also requires exactly one final answer, sent while the database was
  // free.
  UpdaterResponse repair_answer(UpdateOptions options = {}) {
    clear_responses();
    run_to_end(finished(repair(pool_, context("repair"), std::move(options))));
    // The connection is gone before the final answer.
    EXPECT_EQ(database_free_at_final_answers(), std::vector<bool>{true});
    return last_response();
  }

  // Toggling bit 0x20 keeps the file's size but changes its content: 'a' (0x61) becomes 'A'
  // (0x41). An empty file fails the assertion and is not rewritten.
  void flip_first_byte(const fs::path& file) {
    std::string bytes = tests::support::read_file(file);
    ASSERT_FALSE(bytes.empty());
    bytes[0] = static_cast<char>(bytes[0] ^ 0x20);
    tests::support::write_file(file, bytes);
  }

  // Every repair case ends here. There must be exactly one stored host, Installed, whose tree
  // verifies against its recorded distro manifest, with two modules. Each module is Installed and
  // verifies in its own name and version directory, and any failure names that module.
  void expect_everything_installed_and_intact() {
    const auto hosts = stored_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].install_state, InstallState::Installed);
    EXPECT_TRUE(verifies(host_dir(), hosts[0].distro_manifest));
    ASSERT_EQ(hosts[0].modules.size(), 2u);
    for (const Module& module : hosts[0].modules) {
      const std::string& name = module.module_version.module.name;
      EXPECT_EQ(module.install_state, InstallState::Installed) << name;
      EXPECT_TRUE(verifies(module_dir(name, module.module_version.version), module.distro_manifest))
          << name;
    }
  }
};

// The baseline: with intact trees the answer is the served manifest, the records are byte-for-byte
// unchanged, no package is fetched and the manifest is requested exactly once.
TEST_F(Repair, NothingDamagedInstallsNothingAndAnswersTheManifest) {
  install(manifest());
  const auto before = stored_hosts();
  const auto answer = repair_answer();
  const auto* info = answer.get_if<UpdaterResponse::ManifestInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->manifest, manifest());
  EXPECT_EQ(stored_hosts(), before);
  EXPECT_EQ(packages_fetched(), 0u);
  EXPECT_EQ(service_->requests_for(tests::update_service::kManifestPath).size(), 1u);
}

TEST_F(Repair, ADamagedHostIsInstalledAgainWithItsModules) {
  install(manifest());
  struct Case {
    const char* name;
    std::function<void(const fs::path& host)> damage;
  };
  // Three kinds of damage to the host tree: changed content, a removed file and a symlink pointing
  // somewhere else.
  const std::vector<Case> cases = {
      {"changed byte", [&](const fs::path& host) { flip_first_byte(host / "bin" / "app"); }},
      {"missing file", [](const fs::path& host) { fs::remove(host / "lib" / "data.txt"); }},
      {"link retargeted",
       [](const fs::path& host) {
         fs::remove(host / "bin" / "current");
         fs::create_symlink("elsewhere", host / "bin" / "current");
       }},
  };
  // The cases run in order on the same installation, so each one starts from the tree the previous
  // repair restored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(host_dir());
    // Clearing the request log and the download directory makes the fetch counts below cover this
    // repair alone, with no downloaded files left over from the previous case.
    service_->clear_requests();
    fs::remove_all(root_ / "download");
    const auto answer = repair_answer();
    ASSERT_TRUE(answer.get_if<UpdaterResponse::ManifestInfo>()) << debug_string(answer);
    // A damaged host brings back all three packages, the intact modules included, because
    // reinstalling the host reinstalls its modules.
    EXPECT_EQ(fetched("host.pkg"), 1u);
    EXPECT_EQ(fetched("spell.pkg"), 1u);
    EXPECT_EQ(fetched("dict.pkg"), 1u);
    expect_everything_installed_and_intact();
  }
}

TEST_F(Repair, ADamagedModuleIsInstalledAgainAlone) {
  install(manifest());
  struct Case {
    const char* module;
    std::uint32_t version;
    std::function<void(const fs::path& dir)> damage;
  };
  // Versions 4 and 2 must match the installed module versions, or module_dir would point at a
  // directory that does not exist.
  const std::vector<Case> cases = {
      {"spell", 4, [](const fs::path& dir) { fs::remove(dir / "spell.dat"); }},
      {"dict", 2, [&](const fs::path& dir) { flip_first_byte(dir / "dict.dat"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    c.damage(module_dir(c.module, c.version));
    service_->clear_requests();
    fs::remove_all(root_ / "download");
    const auto answer = repair_answer();
    ASSERT_TRUE(answer.get_if<UpdaterResponse::ManifestInfo>()) << debug_string(answer);
    // Unlike host damage, only the damaged module's package is fetched. The host and the other
    // module are left alone, which the total of one checks.
    EXPECT_EQ(fetched("host.pkg"), 0u);
    EXPECT_EQ(fetched(std::string(c.module) + ".pkg"), 1u);
    EXPECT_EQ(packages_fetched(), 1u);
    expect_everything_installed_and_intact();
  }
}

// The manifest request fails, so the update run stops at once: what is
// stored is what repair marked.
enum class Damage { None, HostFile, HostFileAndSpellUndescribed, SpellFile };

// The last three fields are the install states expected in the store once the update stopped.
struct MarkCase {
  const char* name;
  Damage damage;
  InstallState host;
  InstallState spell;
  InstallState dict;
};

// gtest prints a parameter with this, so a failure names the case rather than dumping raw bytes.
void PrintTo(const MarkCase& value, std::ostream* out) { *out << value.name; }

class RepairMarks : public Repair, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(RepairMarks, AreStoredBeforeTheUpdateRuns) {
  const auto& c = GetParam();
  install(manifest());
  if (c.damage == Damage::HostFile || c.damage == Damage::HostFileAndSpellUndescribed) {
    flip_first_byte(host_dir() / "lib" / "data.txt");
  }
  if (c.damage == Damage::HostFileAndSpellUndescribed) {
    // A failing host tree marks its modules without looking at them.
    auto hosts = stored_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    for (Module& module : hosts[0].modules) {
      if (module.module_version.module.name == "spell") module.distro_manifest.reset();
    }
    // Stores spell without a distro manifest. Because the host tree already fails, the expected
    // marks equal the HostFile case instead of the missing-manifest error in
    // RecordsItCannotCheckStopItAndNothingIsWritten.
    store_hosts(hosts);
  }
  if (c.damage == Damage::SpellFile) fs::remove(module_dir("spell", 4) / "spell.dat");
  // A 500 on the manifest path makes the update run fail before any package is fetched.
  service_->set_fault(std::string(tests::update_service::kManifestPath), {.status = 500});

  const auto answer = repair_answer();
  const auto* error = answer.get_if<UpdaterResponse::Error>();
  ASSERT_NE(error, nullptr) << debug_string(answer);
  // A failing manifest request reaches the caller as UpdaterError::Other.
  EXPECT_TRUE(error->error.is<UpdaterError::Other>()) << error->error.debug();

  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].install_state, c.host);
  ASSERT_NE(find_module(hosts[0], "spell"), nullptr);
  ASSERT_NE(find_module(hosts[0], "dict"), nullptr);
  EXPECT_EQ(find_module(hosts[0], "spell")->install_state, c.spell);
  EXPECT_EQ(find_module(hosts[0], "dict")->install_state, c.dict);
  EXPECT_EQ(packages_fetched(), 0u);
}

constexpr auto kInstalled = InstallState::Installed;
constexpr auto kPending = InstallState::PendingInstall;

// Host damage marks the host and both modules PendingInstall. Spell damage marks only spell.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairMarks,
    ::testing::Values(MarkCase{"nothing damaged", Damage::None, kInstalled, kInstalled, kInstalled},
                      MarkCase{"host file", Damage::HostFile, kPending, kPending, kPending},
                      MarkCase{"host file, spell undescribed", Damage::HostFileAndSpellUndescribed,
                               kPending, kPending, kPending},
                      MarkCase{"spell file", Damage::SpellFile, kInstalled, kPending, kInstalled}),
    [](const auto& info) {
      // gtest test names take only letters, digits and underscores. For example, "host file, spell
      // undescribed" becomes "host_file__spell_undescribed".
      std::string name;
      for (char ch : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// Records repair cannot check stop it with InconsistentInstallerState and the exact message shown.
// The store is not rewritten and the service gets no request.
TEST_F(Repair, RecordsItCannotCheckStopItAndNothingIsWritten) {
  install(manifest());
  struct Case {
    const char* message;
    std::function<void(Host&)> change;
  };
  const std::vector<Case> cases = {
      {"missing distro manifest for currently installed host",
       [](Host& host) { host.distro_manifest.reset(); }},
      {"missing distro manifest for currently installed module",
       [](Host& host) { host.modules.back().distro_manifest.reset(); }},
      // Recorded under this host line's key, but for another channel.
      {"unable to find installer metadata for currently installed host",
       [](Host& host) { host.host_version.host.release_channel = ReleaseChannel::KESTRIN; }},
  };
  const auto intact = stored_hosts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case changes a fresh copy of the intact records, so only one defect is present at a
    // time.
    auto changed = intact;
    ASSERT_EQ(changed.size(), 1u);
    c.change(changed[0]);
    store_hosts(changed);
    service_->clear_requests();

    const auto answer = repair_answer();
    const auto* error = answer.get_if<UpdaterResponse::Error>();
    ASSERT_NE(error, nullptr) << debug_string(answer);
    const auto* inconsistent = error->error.get_if<UpdaterError::InconsistentInstallerState>();
    ASSERT_NE(inconsistent, nullptr) << error->error.debug();
    EXPECT_EQ(inconsistent->error.display(), c.message);
    // The store still holds the changed records, so repair wrote nothing back.
    EXPECT_EQ(stored_hosts(), changed);
    EXPECT_TRUE(service_->requests().empty());
  }
}

// A module name with parent-directory parts must fail as an IoError of kind InvalidInput before
// anything is written or requested.
TEST_F(Repair, AStoredModuleNameThatIsNotOnePathComponentIsNeverAPath) {
  install(manifest());
  auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  // The copy of the first module, with the escaping name, is appended, so the host holds three
  // modules.
  Module escaping = hosts[0].modules.front();
  escaping.module_version.module.name = "../../outside";
  hosts[0].modules.push_back(escaping);
  store_hosts(hosts);

  const auto answer = repair_answer();
  const auto* error = answer.get_if<UpdaterResponse::Error>();
  ASSERT_NE(error, nullptr) << debug_string(answer);
  const auto* other = error->error.get_if<UpdaterError::Other>();
  ASSERT_NE(other, nullptr) << error->error.debug();
  // The IoError is looked for inside the Other error, not compared with it directly.
  const auto* io = other->error.find<support::IoError>();
  ASSERT_NE(io, nullptr) << other->error.debug();
  EXPECT_EQ(io->kind(), support::IoErrorKind::InvalidInput);
  EXPECT_EQ(stored_hosts(), hosts);
  EXPECT_TRUE(service_->requests().empty());
}

// With no install recorded, repair answers NoCurrentVersion as its only answer, without contacting
// the service.
TEST_F(Repair, WithoutARecordedUpdateTheAnswerIsNoCurrentVersion) {
  const auto answer = repair_answer();
  const auto* error = answer.get_if<UpdaterResponse::Error>();
  ASSERT_NE(error, nullptr) << debug_string(answer);
  EXPECT_TRUE(error->error.is<UpdaterError::NoCurrentVersion>()) << error->error.debug();
  EXPECT_EQ(responses().size(), 1u);
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
}  // namespace updater_client
