/*
 * Tests query_installed_versions, which reconciles host directories with the database, then finds
 * the current host named by the last successful update. The answer also carries that host's module
 * versions and the manifests held in memory. The InstalledVersions fixture stores host records and
 * a latest manifest, then runs the query to completion with settings aimed at the chosen host and
 * slots the test can fill. Parameterized cases cover version mismatches, host install states and
 * module version choice. The last fixture goes through the full engine and checks both the error
 * shape and the database release.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/lib/updater.hpp"
#include "updater_client/src/query/installed_versions.hpp"
#include "updater_client/src/store/records.hpp"
#include "updater_client/tests/engine_test_support.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

using testing::InstallRoot;
using testing::kHost;
using testing::make_host;
using testing::make_manifest;
using testing::make_module;
using testing::run_to_end;

constexpr HostVersionTriple k108{1, 0, 8};
constexpr HostVersionTriple k109{1, 0, 9};
constexpr HostVersionTriple k1010{1, 0, 10};

class InstalledVersions : public InstallRoot {
 protected:
  // The manifest is keyed by host, so a test for another platform must pass the same host here and
  // to store(). A failed write stops the test.
  void store_latest(const Manifest& manifest, const HostIdentifier& host = kHost) {
    auto written = put_manifest(database(), latest_manifest_key(host_key(host)), manifest);
    ASSERT_TRUE(written) << written.error().debug();
  }

  // Settings start from make_settings for the fixture root, with only the host replaced.
  // run_to_end drives the returned operation until it yields its result.
  support::ChainResult<HostCurrentVersions> query(const HostIdentifier& host = kHost) {
    auto settings = std::make_shared<BootstrapSettings>(*testing::make_settings(root()));
    settings->host = host;
    return run_to_end(
        query_installed_versions(pool(), database(), root_dir(), std::move(settings), slots_));
  }

  // Shared with the query so tests can fill the Running and Pinned slots before calling query().
  std::shared_ptr<ManifestSlots> slots_ = std::make_shared<ManifestSlots>();
};

// find searches the whole chain for an UpdaterError; the result is true only for the
// NoCurrentVersion variant.
bool holds_no_current_version(const support::ErrorChain& chain) {
  const UpdaterError* held = chain.find<UpdaterError>();
  return held != nullptr && held->is<UpdaterError::NoCurrentVersion>();
}

// A host record exists but no latest manifest was stored, so there is no last update to name a
// current host.
TEST_F(InstalledVersions, NoStoredLastUpdateIsNoCurrentVersion) {
  store({make_host(k109, InstallState::Installed)});
  auto versions = query();
  ASSERT_FALSE(versions);
  EXPECT_TRUE(holds_no_current_version(versions.error())) << versions.error().debug();
}

struct MismatchCase {
  const char* name;
  // An empty vector still calls store() with no hosts, while nullopt skips storing entirely; both
  // print the same empty list.
  std::optional<std::vector<HostVersionTriple>> stored;  // none: no host state at all
  const char* message;
};

// Makes gtest print just the case name for failing parameters.
void PrintTo(const MismatchCase& value, std::ostream* out) { *out << value.name; }

class Mismatch : public InstalledVersions, public ::testing::WithParamInterface<MismatchCase> {};

// The last update names 1.0.9 in every case, and no stored host has it. The message lists the
// stored versions in stored order (1.0.10 before 1.0.8) and carries no UpdaterError, unlike the
// NoCurrentVersion cases.
TEST_P(Mismatch, NamesTheExpectedAndTheStoredVersions) {
  if (const auto& stored = GetParam().stored) {
    std::vector<Host> hosts;
    for (const auto& version : *stored)
      hosts.push_back(make_host(version, InstallState::Installed));
    store(hosts);
  }
  store_latest(make_manifest(k109));
  auto versions = query();
  ASSERT_FALSE(versions);
  EXPECT_EQ(versions.error().display(), GetParam().message);
  EXPECT_EQ(versions.error().find<UpdaterError>(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Stored, Mismatch,
    ::testing::Values(
        MismatchCase{"OlderOnly", std::vector{k108},
                     "Mismatch between last update (HostVersionTriple(1, 0, 9)) and current "
                     "install state (host versions: [HostVersionTriple(1, 0, 8)])."},
        MismatchCase{"TwoOthers", std::vector{k1010, k108},
                     "Mismatch between last update (HostVersionTriple(1, 0, 9)) and current "
                     "install state (host versions: [HostVersionTriple(1, 0, 10), "
                     "HostVersionTriple(1, 0, 8)])."},
        MismatchCase{"EmptyList", std::vector<HostVersionTriple>{},
                     "Mismatch between last update (HostVersionTriple(1, 0, 9)) and current "
                     "install state (host versions: [])."},
        MismatchCase{"NoHostState", std::nullopt,
                     "Mismatch between last update (HostVersionTriple(1, 0, 9)) and current "
                     "install state (host versions: [])."}),
    [](const auto& info) { return std::string(info.param.name); });

class CurrentHostState : public InstalledVersions,
                         public ::testing::WithParamInterface<InstallState> {};

// The host the last update names is current whatever its install state. The Installed 1.0.8 record
// is passed over, and no module records give an empty map.
TEST_P(CurrentHostState, CountsWhateverItsInstallState) {
  store({make_host(k108, InstallState::Installed), make_host(k109, GetParam())});
  const Manifest last = make_manifest(k109);
  store_latest(last);
  auto versions = query();
  ASSERT_TRUE(versions) << versions.error().debug();
  EXPECT_EQ(versions->current_host, k109);
  EXPECT_EQ(versions->last_successful_update, last);
  EXPECT_TRUE(versions->current_modules.empty());
}

INSTANTIATE_TEST_SUITE_P(States, CurrentHostState,
                         ::testing::Values(InstallState::Installed, InstallState::PendingInstall,
                                           InstallState::PendingDelete),
                         [](const auto& info) { return std::string(text_form(info.param)); });

struct ModulesCase {
  const char* name;
  std::optional<std::uint32_t> last_update_version;  // none: the manifest lacks "m"
  std::uint32_t expected;
};

void PrintTo(const ModulesCase& value, std::ostream* out) { *out << value.name; }

class CurrentModules : public InstalledVersions,
                       public ::testing::WithParamInterface<ModulesCase> {};

// Records of m at 3 and 5 Installed and at 7 pending: the version the last
// update installed when there is one, otherwise the highest installed.
TEST_P(CurrentModules, PreferTheLastUpdatesVersion) {
  // Tracing the cases: 3 is Installed, so 3. No record of 4 exists and 7 is only pending, so both
  // fall back to 5, as does a manifest without m. n is only PendingDelete and never appears.
  Host host = make_host(k109, InstallState::Installed);
  host.modules = {make_module(host, "m", 3, InstallState::Installed),
                  make_module(host, "m", 5, InstallState::Installed),
                  make_module(host, "m", 7, InstallState::PendingInstall),
                  make_module(host, "n", 2, InstallState::PendingDelete)};
  store({host});
  store_latest(make_manifest(k109, GetParam().last_update_version));
  auto versions = query();
  ASSERT_TRUE(versions) << versions.error().debug();
  const std::map<std::string, std::uint32_t> expected{{"m", GetParam().expected}};
  EXPECT_EQ(versions->current_modules, expected);
}

INSTANTIATE_TEST_SUITE_P(LastUpdate, CurrentModules,
                         ::testing::Values(ModulesCase{"NamesInstalledVersion", 3, 3},
                                           ModulesCase{"NamesAnotherVersion", 4, 5},
                                           ModulesCase{"NamesPendingVersion", 7, 5},
                                           ModulesCase{"DoesNotNameIt", std::nullopt, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstalledVersions, AMissingHostTreeIsNoCurrentVersion) {
  // Only on osx can a tree be missing: its ".app" directory is looked for.
  const HostIdentifier osx{HostName::APP, ReleaseChannel::STAVIK, Platform::OSX, Arch::ARM64};
  // The osx record is stored and no matching directory is created, so the lookup for its tree
  // finds nothing.
  store({make_host(k109, InstallState::Installed, false, osx)}, osx);
  store_latest(make_manifest(k109), osx);
  auto versions = query(osx);
  ASSERT_FALSE(versions);
  EXPECT_TRUE(holds_no_current_version(versions.error())) << versions.error().debug();
}

// The Running and Pinned slots are copied into running_update and pinned_update unchanged.
TEST_F(InstalledVersions, CopiesTheInMemoryManifests) {
  store({make_host(k109, InstallState::Installed)});
  store_latest(make_manifest(k109));
  slots_->set(ManifestKind::Running, make_manifest(k1010));
  slots_->set(ManifestKind::Pinned, make_manifest(k108));
  auto versions = query();
  ASSERT_TRUE(versions) << versions.error().debug();
  EXPECT_EQ(versions->running_update, make_manifest(k1010));
  EXPECT_EQ(versions->pinned_update, make_manifest(k108));
}

TEST_F(InstalledVersions, ReconcilesTheHostDirectoriesFirst) {
  // A complete staging tree of 1.0.9 is published and recorded Installed
  // before the current host is looked for.
  store({make_host(k109, InstallState::PendingInstall, true)});
  // The staging directory sits under the root; after the query it must be renamed to "app-1.0.9"
  // and its record made Installed.
  std::filesystem::create_directories(root() / ".app-1.0.9.installing");
  store_latest(make_manifest(k109));
  auto versions = query();
  ASSERT_TRUE(versions) << versions.error().debug();
  EXPECT_EQ(versions->current_host, k109);
  EXPECT_TRUE(std::filesystem::is_directory(root() / "app-1.0.9"));
  const auto hosts = stored();
  ASSERT_TRUE(hosts && hosts->size() == 1);
  EXPECT_EQ(hosts->front().install_state, InstallState::Installed);
}

// Through the engine: the query answers with Other carrying the chain, even
// when the chain holds an UpdaterError, and releases the database first.
class CurrentVersionQuery : public InstalledVersions {
 protected:
  // The fixture's database handle is dropped first so the engine can open the same file. The
  // number 4 ties the request to the answer awaited by final_answer. The engine lives only inside
  // the block, so it is gone before the answer is returned.
  UpdaterResponse ask() {
    database_.reset();
    testing::AnswerLog log;
    UpdaterResponse answer{UpdaterResponse::Ok{}};
    {
      UpdaterHandle engine = start_updater(testing::make_settings(root()), log.callback());
      send_request(engine, {UpdaterRequest::QueryCurrentVersion{}}, 4);
      answer = testing::final_answer(log, 4);
      // Released before the answer: opening it now needs no wait.
      auto reopened = testing::open_unheld(dir_.database());
      EXPECT_TRUE(reopened) << reopened.error().debug();
    }
    return answer;
  }
};

TEST_F(CurrentVersionQuery, NoCurrentVersionArrivesAsOther) {
  const UpdaterResponse answer = ask();
  const auto* error = answer.get_if<UpdaterResponse::Error>();
  ASSERT_NE(error, nullptr) << debug_string(answer);
  const auto* other = error->error.get_if<UpdaterError::Other>();
  ASSERT_NE(other, nullptr) << error->error.debug();
  EXPECT_TRUE(holds_no_current_version(other->error));
  // rfind at position 0 checks that the debug text starts with "Other(NoCurrentVersion".
  EXPECT_EQ(error->error.debug().rfind("Other(NoCurrentVersion", 0), 0u) << error->error.debug();
}

TEST_F(CurrentVersionQuery, AnswersVersionInfo) {
  Host host = make_host(k109, InstallState::Installed);
  host.modules = {make_module(host, "m", 2, InstallState::Installed)};
  store({make_host(k108, InstallState::Installed), host});
  store_latest(make_manifest(k109, 2));
  const UpdaterResponse answer = ask();
  const auto* info = answer.get_if<UpdaterResponse::VersionInfo>();
  ASSERT_NE(info, nullptr) << debug_string(answer);
  // Current host 1.0.9 with m at 2, the stored last update, and no running or pinned manifest,
  // since no slot was set.
  const HostCurrentVersions expected{
      k109, {{"m", 2}}, make_manifest(k109, 2), std::nullopt, std::nullopt};
  EXPECT_EQ(info->versions, expected);
}

}  // namespace
}  // namespace updater_client
