/*
 * Builds an install root served by the local update service. SetUp writes four plain packages into
 * the release's packages directory. manifest() describes them by SHA-256, size and service URL,
 * and install() runs a full update from such a manifest and then resets the logs. The context
 * given to operations watches every answer. At each final answer it tries an exclusive lock on
 * installer.db from a fresh connection and appends the result to a mutex-guarded list that the
 * fixture and the callbacks share. Other helpers count fetched packages and locate and verify the
 * installed trees.
 */
#include "updater_client/tests/engine_service_fixture.hpp"

#include <signal.h>
#include <sqlite3.h>

#include <utility>

#include "delta_update/src/verify/verify.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/run_to_end.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client::testing {

namespace {

using tests::support::PackageDescription;
using tests::support::run_to_end;
using tests::update_service::package_path;

// Another connection takes the exclusive lock at once, or fails.
bool database_free(const std::filesystem::path& path) {
  // sqlite3_close accepts a null handle as well as one from a failed open, so it runs on every
  // path.
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so a missing file fails instead of being created. No busy
  // handler is set, so BEGIN EXCLUSIVE fails at once if another connection holds a lock, and
  // ROLLBACK releases the lock right away.
  bool free =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "BEGIN EXCLUSIVE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return free;
}

bool is_final(const UpdaterResponse& response) {
  // Progress and analytics answers are interim; any other answer counts as final.
  return !response.get_if<UpdaterResponse::TaskProgress>() &&
         !response.get_if<UpdaterResponse::Analytics>();
}

}  // namespace

void ServedRoot::SetUp() {
  // A client that leaves an answer half-sent must not end the test program.
  signal(SIGPIPE, SIG_IGN);
  ServedEngine::SetUp();
  if (HasFatalFailure()) return;

  // The host package holds two files and a symlink to one of them.
  host_package_ = PackageDescription()
                      .add_new("bin/app", "app")
                      .add_new("lib/data.txt", "data")
                      .add_symlink("bin/current", "app")
                      .plain_package();
  spell_package_ = PackageDescription().add_new("spell.dat", "words").plain_package();
  dict_package_ = PackageDescription().add_new("dict.dat", "entries").plain_package();
  // Differs from dict_package_ only in content, so its hash and size differ while the file name
  // stays the same.
  dict3_package_ = PackageDescription().add_new("dict.dat", "entries, third").plain_package();
  const auto packages = release_ / "packages";
  tests::support::write_file(packages / "host.pkg", host_package_);
  tests::support::write_file(packages / "spell.pkg", spell_package_);
  tests::support::write_file(packages / "dict.pkg", dict_package_);
  tests::support::write_file(packages / "dict3.pkg", dict3_package_);
}

Manifest ServedRoot::manifest(std::vector<std::string> required, bool newer_dict) const {
  Manifest m;
  m.host_updates.full =
      HostUpdatePackage{kServedVersion, tests::support::sha256_hex(host_package_),
                        host_package_.size(), service_->url(package_path("host.pkg"))};
  // Builds a full module package entry for the served host version from the package bytes and the
  // file name under packages/.
  auto module = [&](std::uint32_t version, const std::string& bytes, std::string_view file) {
    ModuleUpdates updates;
    updates.full = ModuleUpdatePackage{kServedVersion, version, tests::support::sha256_hex(bytes),
                                       bytes.size(), service_->url(package_path(file))};
    return updates;
  };
  m.host_updates.modules["spell"] = module(4, spell_package_, "spell.pkg");
  m.host_updates.modules["dict"] =
      newer_dict ? module(3, dict3_package_, "dict3.pkg") : module(2, dict_package_, "dict.pkg");
  m.host_updates.required_modules = std::move(required);
  // The metadata version is 2 with the newer "dict" and 1 otherwise.
  m.metadata_version = newer_dict ? 2 : 1;
  return m;
}

void ServedRoot::install(const Manifest& m) {
  serve(m);
  const Arch arch = settings_->host.arch;
  // Opens the database under the label "update_to_latest" and installs into root_.
  auto installed = run_to_end(perform_update(pool_, open("update_to_latest"),
                                             *fs_utils::RootDir::open(root_.path()),
                                             UpdateOptions{}, context(), arch, "/nowhere/exe"));
  ASSERT_TRUE(installed) << installed.error().debug();
  // Removes the downloaded packages, as garbage collection does.
  std::filesystem::remove_all(root_ / "download");
  clear_responses();
  service_->clear_requests();
}

UpdateRunContext ServedRoot::context(std::string database_label) {
  // Copies the shared pointer so the callback keeps the list alive and can append to it from any
  // thread.
  auto free_at_final = free_at_final_;
  auto database = root_ / "installer.db";
  return ServedEngine::context(kServiceRequestId, std::move(database_label),
                               [free_at_final, database](const UpdaterResponse& response) {
                                 if (!is_final(response)) return;
                                 // The file is checked for existence first because database_free
                                 // cannot open a missing file.
                                 const bool free =
                                     std::filesystem::exists(database) && database_free(database);
                                 std::lock_guard lock(free_at_final->mutex);
                                 free_at_final->values.push_back(free);
                               });
}

void ServedRoot::store_hosts(const std::vector<Host>& hosts) {
  auto written = put_hosts(open(), settings_->host, hosts);
  ASSERT_TRUE(written) << written.error().debug();
}

void ServedRoot::clear_responses() {
  ServedEngine::clear_responses();
  std::lock_guard lock(free_at_final_->mutex);
  free_at_final_->values.clear();
}

std::vector<bool> ServedRoot::database_free_at_final_answers() const {
  std::lock_guard lock(free_at_final_->mutex);
  return free_at_final_->values;
}

std::size_t ServedRoot::fetched(const std::string& package) const {
  // Counts the requests the service logged for packages/<name>.
  return service_->requests_for(package_path(package)).size();
}

std::size_t ServedRoot::packages_fetched() const {
  std::size_t count = 0;
  // Sums over the four packages that SetUp writes.
  for (const char* name : {"host.pkg", "spell.pkg", "dict.pkg", "dict3.pkg"}) {
    count += fetched(name);
  }
  return count;
}

std::filesystem::path ServedRoot::host_dir() const {
  return host_dir_path(root_.path(), kServedVersion);
}

std::filesystem::path ServedRoot::module_dir(const std::string& name, std::uint32_t version) const {
  // Builds the module's identifier from the settings' host, the served version, the name and the
  // version.
  const ModuleVersionIdentifier id{{{settings_->host, kServedVersion}, name}, version};
  auto dir = module_dir_path(host_dir(), id);
  EXPECT_TRUE(dir);
  // Gives an empty path when module_dir_path fails; the failure is already recorded.
  return dir ? *dir : std::filesystem::path();
}

bool ServedRoot::verifies(const std::filesystem::path& tree,
                          const delta_update::SharedManifest& manifest) const {
  // A null manifest fails the test and gives false without running the verifier.
  if (!manifest) {
    ADD_FAILURE() << "no distro manifest for " << tree;
    return false;
  }
  return !delta_update::verify(tree, *manifest).failed;
}

const Module* find_module(const Host& host, const std::string& name) {
  // Linear scan; the first module with the name is returned.
  for (const Module& module : host.modules) {
    if (module.module_version.module.name == name) return &module;
  }
  return nullptr;
}

}  // namespace updater_client::testing
