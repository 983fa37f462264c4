/*
 * Tests install_host_package and install_module_package, which apply a downloaded package, found
 * by its hash, into a host or module directory and report progress and one metrics record through
 * the recorder. The InstallTest fixture builds task identifiers for the target 1.2.3, runs an
 * install to completion and checks the answer stream: the fixed shape of the progress, the task
 * kind, and the InstallMetrics record coming last. Full host packages, and modules of a host
 * installed in the same run, go into the staging directory. Deltas read the published base tree. A
 * failure reports TaskFailed, whose inner error is both sent and returned.
 */
#include "updater_client/src/install/package_install.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/tests/tasks_test_support.hpp"

namespace updater_client::tasks_test {
namespace {

using tests::support::PackageDescription;
using tests::support::read_file;
using tests::support::write_file;

namespace fs = std::filesystem;

// kBase is the version deltas start from and kTarget the version every task installs.
const HostVersionTriple kBase{1, 2, 2};
const HostVersionTriple kTarget{1, 2, 3};

class InstallTest : public TaskTest {
 protected:
  // Without `from` the task is a full package; with it, a delta from that host version.
  HostTaskIdentifier host_task(const std::string& sha,
                               std::optional<HostVersionTriple> from = std::nullopt) const {
    return HostTaskIdentifier{{kHost, kTarget}, from, sha, "http://127.0.0.1/packages/host.pkg"};
  }
  // Module tasks always target "spell" version 5 on kTarget; `from` names the base host version
  // and module version of a delta.
  ModuleTaskIdentifier module_task(const std::string& sha,
                                   std::optional<ModuleHostVersionPair> from = std::nullopt) const {
    return ModuleTaskIdentifier{
        {{{kHost, kTarget}, "spell"}, 5}, from, sha, "http://127.0.0.1/packages/spell.pkg"};
  }

  support::ChainResult<void> install_host(HostTaskIdentifier task) {
    return run_to_end(
        install_host_package(pool_, std::move(task), recorder_.responder(), install_context()));
  }
  // host_installed_in_run picks the target tree: true puts the module in the staging directory of
  // kTarget, false in its published directory, as the tests below show.
  support::ChainResult<void> install_module(ModuleTaskIdentifier task, bool host_installed_in_run) {
    return run_to_end(install_module_package(pool_, std::move(task), recorder_.responder(),
                                             install_context(), host_installed_in_run));
  }

  // Working 0, Working 10, apply's rising percents below 100, Complete 100,
  // all with 0 bytes; then the metrics record, last.
  void expect_successful_answers(bool module) {
    // ids_match checks the answers' request ids, so answers from another request would fail here.
    const auto responses = recorder_.responses();
    EXPECT_TRUE(recorder_.ids_match());
    const auto progress = progress_of(responses);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0], (Progress{Progress::State::Working, 0.0, 0}));
    EXPECT_EQ(progress[1], (Progress{Progress::State::Working, 10.0, 0}));
    EXPECT_EQ(progress.back(), (Progress{Progress::State::Complete, 100.0, 0}));
    // Every progress value between the second and the last must be Working, rise strictly over the
    // one before, stay below 100 and report 0 bytes.
    for (std::size_t i = 2; i + 1 < progress.size(); ++i) {
      EXPECT_EQ(progress[i].state, Progress::State::Working);
      EXPECT_GT(progress[i].percent, progress[i - 1].percent);
      EXPECT_LT(progress[i].percent, 100.0);
      EXPECT_EQ(progress[i].bytes_done, 0u);
    }
    for (const auto& response : responses) {
      if (const auto* p = response.get_if<UpdaterResponse::TaskProgress>()) {
        EXPECT_EQ(p->task.is<TaskKind::ModuleInstall>(), module);
        EXPECT_EQ(p->task.is<TaskKind::HostInstall>(), !module);
      }
    }
    // The metrics record is the very last answer, after the Complete progress.
    ASSERT_TRUE(responses.back().is<UpdaterResponse::Analytics>());
    const auto metrics = metrics_of(responses);
    ASSERT_EQ(metrics.size(), 1u);
    const auto* record = std::get_if<InstallMetrics>(&metrics[0].value);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->success);
    // The record carries the run's update id, both architectures and the target host version.
    EXPECT_EQ(record->update_id, "update-1");
    EXPECT_EQ(record->arch_target, Arch::X64);
    EXPECT_EQ(record->arch_from, Arch::ARM64);
    EXPECT_EQ(record->host_version_target, kTarget);
  }

  // Expects exactly one metrics record; `at(0)` throws if there is none, so a missing record fails
  // the test instead of reading past the end.
  InstallMetrics only_install_metrics() const {
    const auto metrics = metrics_of(recorder_.responses());
    EXPECT_EQ(metrics.size(), 1u);
    return std::get<InstallMetrics>(metrics.at(0).value);
  }

  // The inner error of the TaskFailed that was reported and returned.
  std::shared_ptr<const UpdaterError> failure_of(const support::ChainResult<void>& result) const {
    EXPECT_FALSE(result);
    const auto responses = recorder_.responses();
    // A failed install ends its progress with Failed at 0 percent.
    EXPECT_EQ(progress_of(responses).back(), (Progress{Progress::State::Failed, 0.0, 0}));
    const UpdaterError* reported = failed_error(responses);
    // Returns null after recording a failure when no TaskFailed was reported, so callers must
    // check before dereferencing.
    if (!reported || !reported->is<UpdaterError::TaskFailed>()) {
      ADD_FAILURE() << "no TaskFailed reported";
      return nullptr;
    }
    const auto* returned = result.error().get<UpdaterError>();
    EXPECT_TRUE(returned && returned->is<UpdaterError::TaskFailed>()) << result.error().debug();
    if (returned && returned->is<UpdaterError::TaskFailed>()) {
      // The returned TaskFailed must hold the same inner error as the reported one.
      EXPECT_EQ(returned->get_if<UpdaterError::TaskFailed>()->error,
                reported->get_if<UpdaterError::TaskFailed>()->error);
    }
    return reported->get_if<UpdaterError::TaskFailed>()->error;
  }
};

// Both files of a full host package land in the staging directory of kTarget; the published
// directory is not created.
TEST_F(InstallTest, AFullHostPackageIsBuiltInTheStagingDirectory) {
  const std::string sha = store_downloaded(
      PackageDescription().add_new("bin/app", "app").add_new("share/readme", "hi").plain_package());
  auto result = install_host(host_task(sha));
  ASSERT_TRUE(result) << result.error().debug();

  const fs::path staging = installing_dir_path(root(), kTarget);
  EXPECT_EQ(read_file(staging / "bin/app"), "app");
  EXPECT_EQ(read_file(staging / "share/readme"), "hi");
  EXPECT_FALSE(fs::exists(host_dir_path(root(), kTarget)));
  // The empty old tree is gone again.
  EXPECT_TRUE(listing(incoming_dir_path(root())).empty());
  expect_successful_answers(false);
  const InstallMetrics record = only_install_metrics();
  // A host install records "host" as its name and leaves every module and base field empty.
  EXPECT_EQ(record.name_target, "host");
  EXPECT_EQ(record.module_version_target, std::nullopt);
  EXPECT_EQ(record.host_version_from, std::nullopt);
  EXPECT_EQ(record.module_version_from, std::nullopt);
}

// The staging copy of the base holds different contents, so reading it instead of the published
// base would make the bsdiff or the kept file come out wrong.
TEST_F(InstallTest, AHostDeltaReadsThePublishedBaseVersion) {
  const fs::path base = host_dir_path(root(), kBase);
  fs::create_directories(base / "lib");
  write_file(base / "lib/a", "old contents of a");
  write_file(base / "data", "kept");
  // A staging tree of the base version must not be read.
  const fs::path base_staging = installing_dir_path(root(), kBase);
  fs::create_directories(base_staging / "lib");
  write_file(base_staging / "lib/a", "something else");
  write_file(base_staging / "data", "something else");

  const std::string sha =
      store_downloaded(PackageDescription()
                           .add_bsdiff("lib/a", "old contents of a", "new contents of a")
                           .add_existing("data", "kept")
                           .plain_package());
  auto result = install_host(host_task(sha, kBase));
  ASSERT_TRUE(result) << result.error().debug();

  const fs::path staging = installing_dir_path(root(), kTarget);
  EXPECT_EQ(read_file(staging / "lib/a"), "new contents of a");
  EXPECT_EQ(read_file(staging / "data"), "kept");
  // The delta writes only into the target's staging tree; the base file is unchanged.
  EXPECT_EQ(read_file(base / "lib/a"), "old contents of a");
  expect_successful_answers(false);
  const InstallMetrics record = only_install_metrics();
  EXPECT_EQ(record.host_version_from, kBase);
  EXPECT_EQ(record.module_version_from, std::nullopt);
}

// With the host installed in this run, the module goes under the staging directory and the
// published host directory stays absent.
TEST_F(InstallTest, AModuleOfAHostInstalledInTheRunGoesIntoTheStagingDirectory) {
  const std::string sha =
      store_downloaded(PackageDescription().add_new("spell.dat", "words").plain_package());
  auto result = install_module(module_task(sha), true);
  ASSERT_TRUE(result) << result.error().debug();

  const fs::path staging = installing_dir_path(root(), kTarget);
  EXPECT_EQ(read_file(staging / "modules/spell-5/spell/spell.dat"), "words");
  EXPECT_FALSE(fs::exists(host_dir_path(root(), kTarget)));
  EXPECT_TRUE(listing(incoming_dir_path(root())).empty());
  expect_successful_answers(true);
  const InstallMetrics record = only_install_metrics();
  EXPECT_EQ(record.name_target, "spell");
  EXPECT_EQ(record.module_version_target, 5u);
}

// With the host not installed in this run, the module goes under the published kTarget directory,
// which is created for it, and no staging directory appears.
TEST_F(InstallTest, AModuleDeltaIntoAMissingHostDirectoryCreatesIt) {
  // The base module lies in the published base host version.
  const fs::path base_module = host_dir_path(root(), kBase) / "modules/spell-4/spell";
  fs::create_directories(base_module);
  write_file(base_module / "spell.dat", "old words");
  const std::string sha = store_downloaded(
      PackageDescription().add_bsdiff("spell.dat", "old words", "new words").plain_package());

  auto result = install_module(module_task(sha, ModuleHostVersionPair{kBase, 4}), false);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(read_file(host_dir_path(root(), kTarget) / "modules/spell-5/spell/spell.dat"),
            "new words");
  EXPECT_FALSE(fs::exists(installing_dir_path(root(), kTarget)));
  const InstallMetrics record = only_install_metrics();
  // Both base versions of the delta are recorded: host 1.2.2 and module 4.
  EXPECT_EQ(record.host_version_from, kBase);
  EXPECT_EQ(record.module_version_from, 4u);
}

// A delta's base tree is opened beneath the root with no link on the way: a
// base version directory that is a link fails the install before anything
// of it is read.
TEST_F(InstallTest, ADeltaWhoseBaseTreeIsALinkFails) {
  // The real base tree lies outside the root and is reached only through a directory link at the
  // kBase host path.
  const fs::path elsewhere = root().parent_path() / "elsewhere";
  fs::create_directories(elsewhere / "lib");
  write_file(elsewhere / "lib/a", "old contents of a");
  fs::create_directory_symlink(elsewhere, host_dir_path(root(), kBase));
  const std::string host_sha = store_downloaded(
      PackageDescription().add_existing("lib/a", "old contents of a").plain_package());
  const auto host = failure_of(install_host(host_task(host_sha, kBase)));
  ASSERT_NE(host, nullptr);
  // The link makes the host delta fail with Patch, and nothing from the linked tree reaches the
  // staging directory.
  EXPECT_TRUE(host->is<UpdaterError::Patch>()) << host->debug();
  EXPECT_FALSE(fs::exists(installing_dir_path(root(), kTarget) / "lib/a"));
}

TEST_F(InstallTest, AFailingHostInstallReportsPatch) {
  // Bytes that are not a package fail the host install with Patch; the incoming directory is empty
  // afterwards.
  const std::string sha = store_downloaded("this is not a package");
  auto result = install_host(host_task(sha));
  const auto inner = failure_of(result);
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->is<UpdaterError::Patch>()) << inner->debug();
  EXPECT_TRUE(listing(incoming_dir_path(root())).empty());
  const InstallMetrics record = only_install_metrics();
  EXPECT_FALSE(record.success);
  // The Working 10 step is reported before the package is read, so a failure still shows it ahead
  // of Failed.
  EXPECT_EQ(progress_of(recorder_.responses()).at(1),
            (Progress{Progress::State::Working, 10.0, 0}));
}

// Unlike a host install, a failing module install wraps the package's DeltaError in Other.
TEST_F(InstallTest, AFailingModuleInstallReportsOtherHoldingThePackageError) {
  const std::string sha = store_downloaded("this is not a package");
  auto result = install_module(module_task(sha), true);
  const auto inner = failure_of(result);
  ASSERT_NE(inner, nullptr);
  const auto* other = inner->get_if<UpdaterError::Other>();
  ASSERT_NE(other, nullptr) << inner->debug();
  EXPECT_NE(other->error.get<delta_update::DeltaError>(), nullptr) << other->error.debug();
  EXPECT_TRUE(listing(incoming_dir_path(root())).empty());
  EXPECT_FALSE(only_install_metrics().success);
}

TEST_F(InstallTest, AMissingDownloadFailsTheInstall) {
  // The hash has a valid form but no such file was downloaded, and the install fails with Patch.
  auto result = install_host(host_task(std::string(64, 'a')));
  const auto inner = failure_of(result);
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->is<UpdaterError::Patch>()) << inner->debug();
}

}  // namespace
}  // namespace updater_client::tasks_test
