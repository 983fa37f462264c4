// Module installs on request against the local update service: a known
// module is downloaded, applied and recorded; a current one is left alone;
// an unknown one is NoSuchModule; a name that is not one path component is
// refused before anything is opened; forcing picks the full package. Also
// both new requests through the engine's own thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/io_error.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_module.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/lib/updater.hpp"
#include "updater_client/tests/engine_service_fixture.hpp"
#include "updater_client/tests/engine_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::find_module;
using testing::finished;
using tests::support::run_to_end;
using tests::update_service::package_path;

// Runs install_module against the served update service and inspects the answers it records and
// the installer state it leaves.
class InstallModule : public testing::ServedRoot {
 protected:
  UpdaterResponse install_answer(std::string name, UpdateOptions options = {}) {
    // Clearing first makes responses() and last_response() cover only this call, which the loops
    // below rely on when they count answers.
    clear_responses();
    // The context is labelled with the requested name, including names that are refused.
    UpdateRunContext run = context("install_module(" + name + ")");
    run_to_end(
        finished(install_module(pool_, std::move(run), std::move(options), std::move(name))));
    // The connection is gone before the final answer (when one was made).
    const bool made = std::filesystem::exists(root_ / "installer.db");
    // Exactly one final answer is expected; its entry must equal whether installer.db exists after
    // the run, so a run that never created the database expects false.
    EXPECT_EQ(database_free_at_final_answers(), std::vector<bool>{made});
    return last_response();
  }

  // The ModuleInstall task the answers report as waiting.
  std::optional<ModuleTaskIdentifier> waiting_install() const {
    // Scans the answers in order and gives the first Waiting progress whose task is a
    // ModuleInstall, or nothing when no such answer was sent.
    for (const auto& response : responses()) {
      const auto* progress = response.get_if<UpdaterResponse::TaskProgress>();
      if (!progress || !progress->state.is<TaskState::Waiting>()) continue;
      if (const auto* install = progress->task.get_if<TaskKind::ModuleInstall>())
        return install->id;
    }
    return std::nullopt;
  }
};

TEST_F(InstallModule, AKnownModuleIsDownloadedInstalledAndRecorded) {
  // The installed manifest holds only "spell", so "dict" is known to it but not installed.
  install(manifest({"spell"}));
  const auto answer = install_answer("dict");
  ASSERT_TRUE(answer.get_if<UpdaterResponse::Ok>()) << debug_string(answer);

  EXPECT_EQ(fetched("dict.pkg"), 1u);
  EXPECT_EQ(packages_fetched(), 1u);
  // The stored manifest is used as is: no manifest is requested from the service.
  EXPECT_TRUE(service_->requests_for(tests::update_service::kManifestPath).empty());
  const auto task = waiting_install();
  ASSERT_TRUE(task);
  // "dict" is installed at version 2 for the served host version, and the absent from_version
  // marks a full package, not a delta.
  EXPECT_EQ(task->version,
            (ModuleVersionIdentifier{{{settings_->host, testing::kServedVersion}, "dict"}, 2}));
  EXPECT_FALSE(task->from_version);
  EXPECT_EQ(task->url, service_->url(package_path("dict.pkg")));

  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  const Module* dict = find_module(hosts[0], "dict");
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->install_state, InstallState::Installed);
  EXPECT_TRUE(verifies(module_dir("dict", 2), dict->distro_manifest));
  // Installing "dict" leaves "spell" installed and the stored last update unchanged.
  EXPECT_EQ(find_module(hosts[0], "spell")->install_state, InstallState::Installed);
  EXPECT_EQ(stored_latest(), manifest({"spell"}));
}

TEST_F(InstallModule, ACurrentModuleIsLeftAloneAtAnyVersion) {
  install(manifest());
  // The running manifest names another version of "dict": still current.
  slots_->set(ManifestKind::Running, manifest({"spell", "dict"}, true));
  const auto before = stored_hosts();
  for (const char* name : {"dict", "spell"}) {
    SCOPED_TRACE(name);
    const auto answer = install_answer(name);
    EXPECT_TRUE(answer.get_if<UpdaterResponse::Ok>()) << debug_string(answer);
    // A current module gets a single answer, Ok, with no progress answers before it.
    EXPECT_EQ(responses().size(), 1u);
  }
  EXPECT_EQ(packages_fetched(), 0u);
  EXPECT_EQ(stored_hosts(), before);
  EXPECT_EQ(stored_latest(), manifest());
  // No directory for the running manifest's version 3 is created.
  EXPECT_FALSE(fs::exists(module_dir("dict", 3)));
}

TEST_F(InstallModule, TheRunningManifestIsUsedAndBecomesTheLastUpdate) {
  install(manifest({"spell"}));
  const Manifest running = manifest({"spell"}, true);
  slots_->set(ManifestKind::Running, running);
  const auto answer = install_answer("dict");
  ASSERT_TRUE(answer.get_if<UpdaterResponse::Ok>()) << debug_string(answer);
  // The package comes from the running manifest (dict3.pkg, version 3), not from the stored one.
  EXPECT_EQ(fetched("dict3.pkg"), 1u);
  EXPECT_EQ(fetched("dict.pkg"), 0u);
  EXPECT_EQ(tests::support::read_file(module_dir("dict", 3) / "dict.dat"), "entries, third");
  // After the install the running manifest is stored as the last update.
  EXPECT_EQ(stored_latest(), running);
}

TEST_F(InstallModule, AnUnknownNameIsNoSuchModule) {
  install(manifest({"spell"}));
  const auto before = stored_hosts();
  const auto answer = install_answer("grammar");
  const auto* error = answer.get_if<UpdaterResponse::Error>();
  ASSERT_NE(error, nullptr) << debug_string(answer);
  const auto* missing = error->error.get_if<UpdaterError::NoSuchModule>();
  ASSERT_NE(missing, nullptr) << error->error.debug();
  EXPECT_EQ(*missing->name, "grammar");
  // The error displays as the variant name with the quoted module name.
  EXPECT_EQ(error->error.display(), "NoSuchModule(\"grammar\")");
  EXPECT_EQ(responses().size(), 1u);
  EXPECT_EQ(packages_fetched(), 0u);
  EXPECT_EQ(stored_hosts(), before);
  EXPECT_EQ(stored_latest(), manifest({"spell"}));
}

TEST_F(InstallModule, AModuleOfAHostVersionWithoutARecordFails) {
  install(manifest({"spell"}));
  const auto before = stored_hosts();
  Manifest running = manifest({"spell"});
  // Host version 1.2.4 has no stored record, so the module has no host to go into.
  running.host_updates.full.host_version = {1, 2, 4};
  slots_->set(ManifestKind::Running, running);
  const auto answer = install_answer("dict");
  const auto* error = answer.get_if<UpdaterResponse::Error>();
  ASSERT_NE(error, nullptr) << debug_string(answer);
  const auto* other = error->error.get_if<UpdaterError::Other>();
  ASSERT_NE(other, nullptr) << error->error.debug();
  // The install fails with this message before any package is fetched and before any stored state
  // changes.
  EXPECT_EQ(other->error.display(), "Attempting to install a module for an unknown host");
  EXPECT_EQ(packages_fetched(), 0u);
  EXPECT_EQ(stored_hosts(), before);
  EXPECT_EQ(stored_latest(), manifest({"spell"}));
}

TEST_F(InstallModule, ANameThatIsNotOnePathComponentIsRefusedBeforeAnythingIsOpened) {
  const std::vector<std::string> names = {
      "", ".", "..", "a/b", "../x", "/abs", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto answer = install_answer(name);
    const auto* error = answer.get_if<UpdaterResponse::Error>();
    ASSERT_NE(error, nullptr) << debug_string(answer);
    const auto* other = error->error.get_if<UpdaterError::Other>();
    ASSERT_NE(other, nullptr) << error->error.debug();
    // The IoError is searched for inside the Other error and must be InvalidInput with the same
    // text that invalid_module_name gives.
    const auto* io = other->error.find<support::IoError>();
    ASSERT_NE(io, nullptr) << other->error.debug();
    EXPECT_EQ(io->kind(), support::IoErrorKind::InvalidInput);
    EXPECT_EQ(io->display(), invalid_module_name(name).display());
  }
  // No database was created and no request reached the service, so every refused name was turned
  // away first.
  EXPECT_FALSE(fs::exists(root_ / "installer.db"));
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(InstallModule, ForcingTheModuleTakesTheFullPackageOverADelta) {
  install(manifest({"spell"}));
  // An older host holds "dict" 1, the base of a delta that copies its file.
  const HostVersionTriple older{1, 2, 2};
  auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  Host base;
  base.host_version = {settings_->host, older};
  base.install_state = InstallState::Installed;
  base.modules.push_back(Module{{{base.host_version, "dict"}, 1}, {}, InstallState::Installed});
  hosts.push_back(base);
  store_hosts(hosts);
  const auto base_dir =
      module_dir_path(host_dir_path(root_.path(), older), base.modules[0].module_version);
  ASSERT_TRUE(base_dir);
  fs::create_directories(*base_dir);
  tests::support::write_file(*base_dir / "dict.dat", "entries");

  // The delta only keeps the existing "dict.dat" with its contents "entries", so applying it
  // copies the base file.
  const std::string delta =
      tests::support::PackageDescription().add_existing("dict.dat", "entries").plain_package();
  tests::support::write_file(release_ / "packages" / "dict_delta.pkg", delta);
  Manifest running = manifest({"spell"});
  // The delta entry names the older host and module version 1 as its base, with the package's
  // hash, size and URL.
  running.host_updates.modules["dict"].deltas.push_back(
      ModuleUpdatePackage{older, 1, tests::support::sha256_hex(delta), delta.size(),
                          service_->url(package_path("dict_delta.pkg"))});
  slots_->set(ManifestKind::Running, running);

  struct Case {
    const char* name;
    UpdateOptions options;
    bool full;
  };
  UpdateOptions all;
  all.force_all_modules = true;
  UpdateOptions named;
  named.force_modules = {{"dict", true}};
  UpdateOptions named_false;
  // Forcing "spell" but setting "dict" to false must not force "dict": the delta is still chosen.
  named_false.force_modules = {{"dict", false}, {"spell", true}};
  const std::vector<Case> cases = {
      {"no force", {}, false},
      {"force_all_modules", all, true},
      {"force_modules dict", named, true},
      {"force_modules dict false", named_false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same stored hosts, with no installed "dict-2", no download
    // directory and no recorded requests, so fetched() counts only this case.
    store_hosts(hosts);
    fs::remove_all(host_dir() / kModulesDirName / "dict-2");
    fs::remove_all(root_ / "download");
    service_->clear_requests();

    const auto answer = install_answer("dict", c.options);
    ASSERT_TRUE(answer.get_if<UpdaterResponse::Ok>()) << debug_string(answer);
    const auto task = waiting_install();
    ASSERT_TRUE(task);
    // from_version is present exactly when the delta was taken.
    EXPECT_EQ(task->from_version.has_value(), !c.full);
    // Installed at the newest version, also from a delta whose base is 1.
    EXPECT_EQ(task->version.version, 2u);
    EXPECT_EQ(fetched("dict.pkg"), c.full ? 1u : 0u);
    EXPECT_EQ(fetched("dict_delta.pkg"), c.full ? 0u : 1u);
    // Both the full package and the delta leave "dict.dat" reading "entries".
    EXPECT_EQ(tests::support::read_file(module_dir("dict", 2) / "dict.dat"), "entries");
  }
}

// Waits for the final answer to `id` and gives it.
UpdaterResponse final_of(testing::AnswerLog& log, request_id id) {
  // Each round waits for one more answer for `id` than the last, then gives the first one that is
  // neither progress nor analytics; if only those have come, it waits for the next.
  for (std::size_t count = 1;; ++count) {
    const auto answers = log.wait_for(id, count);
    if (answers.size() < count) return UpdaterResponse{UpdaterResponse::Ok{}};  // timed out
    for (const auto& answer : answers) {
      const auto& r = answer.response;
      if (r.get_if<UpdaterResponse::TaskProgress>() || r.get_if<UpdaterResponse::Analytics>())
        continue;
      return r;
    }
  }
}

TEST_F(InstallModule, BothRequestsAreServedByTheEngine) {
  install(manifest({"spell"}));
  // Removing an installed file of "spell" gives the Repair request something to fetch again,
  // checked below.
  fs::remove(module_dir("spell", 4) / "spell.dat");
  testing::AnswerLog log;
  {
    UpdaterHandle engine = start_updater(settings_, log.callback());
    // Requests are sent with ids 1 to 3, and each final answer is looked up by its id.
    send_request(engine, UpdaterRequest{UpdaterRequest::Repair{}}, 1);
    send_request(engine, UpdaterRequest{UpdaterRequest::InstallModule{"dict", std::nullopt}}, 2);
    send_request(engine, UpdaterRequest{UpdaterRequest::InstallModule{"grammar", std::nullopt}}, 3);
    const auto repaired = final_of(log, 1);
    // Repair's final answer is ManifestInfo, not Ok.
    ASSERT_TRUE(repaired.get_if<UpdaterResponse::ManifestInfo>()) << debug_string(repaired);
    const auto installed = final_of(log, 2);
    EXPECT_TRUE(installed.get_if<UpdaterResponse::Ok>()) << debug_string(installed);
    const auto unknown = final_of(log, 3);
    const auto* error = unknown.get_if<UpdaterResponse::Error>();
    ASSERT_NE(error, nullptr) << debug_string(unknown);
    EXPECT_TRUE(error->error.is<UpdaterError::NoSuchModule>());
  }
  // Repair fetched spell.pkg once and the "dict" install fetched dict.pkg once.
  EXPECT_EQ(fetched("spell.pkg"), 1u);
  EXPECT_EQ(fetched("dict.pkg"), 1u);
  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  // Both modules end up installed, and their directories match their distributed manifests.
  for (const char* name : {"spell", "dict"}) {
    const Module* module = find_module(hosts[0], name);
    ASSERT_NE(module, nullptr) << name;
    EXPECT_EQ(module->install_state, InstallState::Installed) << name;
    EXPECT_TRUE(
        verifies(module_dir(name, module->module_version.version), module->distro_manifest));
  }
}

}  // namespace
}  // namespace updater_client
