// Update runs whose host install or module install fails although its
// package downloaded with the right hash: the error answer, the answers
// replayed after the failure, the run's metrics, the tree and records left
// for the next run, and that next run with a good package.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "delta_update/src/lib/error.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/tests/run_test_support.hpp"

namespace updater_client::run_test {
namespace {

namespace fs = std::filesystem;
using tests::support::new_entry_json;
using tests::support::PackageDescription;

const HostVersionTriple kVersion{1, 0, 0};

std::string host_bytes() {
  return PackageDescription()
      .add_new("bin/app", "app")
      .add_new("share/readme", "hi")
      .plain_package();
}
std::string module_bytes() {
  return PackageDescription().add_new("spell.dat", "words").plain_package();
}
// A package whose member does not have the bytes its manifest promises.
std::string broken_bytes(const std::string& file) {
  return PackageDescription()
      .add_new(file, "what the archive holds")
      .entry(file, new_entry_json("what the manifest promises"))
      .plain_package();
}

struct FailureCase {
  const char* name;
  bool host_fails;
  bool module_fails;
  bool stream_install_progress;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

bool is_download_text(const std::string& text) { return text.find("dl:") != std::string::npos; }
bool is_wait_text(const std::string& text) { return text.starts_with("wait "); }

// Every test starts with the case's failing run; each checks one part of
// what it leaves.
class RunFailureTest : public RunTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (HasFatalFailure()) return;
    const FailureCase& c = GetParam();
    // The host's failure is the run's when both fail.
    failing_ = c.host_fails ? "in:host" : "in:spell";
    other_ = c.host_fails ? "in:spell" : "in:host";
    serve(manifest(!c.host_fails, !c.module_fails));
    options_.stream_install_progress = c.stream_install_progress;
    answers_ = update(options_);
    texts_ = describe_all(answers_);
  }

  Manifest manifest(bool host_good, bool module_good) const {
    Manifest m;
    m.host_updates.full = host_good
                              ? host_package(kVersion, "host.pkg", host_bytes())
                              : host_package(kVersion, "host-bad.pkg", broken_bytes("bin/app"));
    ModuleUpdates spell;
    spell.full = module_good
                     ? module_package(kVersion, 1, "spell.pkg", module_bytes())
                     : module_package(kVersion, 1, "spell-bad.pkg", broken_bytes("spell.dat"));
    m.host_updates.modules["spell"] = spell;
    m.host_updates.required_modules = {"spell"};
    m.metadata_version = 1;
    return m;
  }

  // The install answers after the four waits, without the final combined
  // metrics and error.
  std::vector<std::string> install_texts() const {
    std::vector<std::string> installs;
    for (std::size_t i = 4; i + 2 < texts_.size(); ++i)
      if (!is_download_text(texts_[i]) && !is_wait_text(texts_[i])) installs.push_back(texts_[i]);
    return installs;
  }

  std::string failing_;
  std::string other_;
  UpdateOptions options_;
  std::vector<UpdaterResponse> answers_;
  std::vector<std::string> texts_;
};

// The error answer: TaskFailed with the install task; a host's package
// error as Patch, a module's inside Other.
TEST_P(RunFailureTest, TheErrorAnswerNamesTheFailedInstall) {
  const FailureCase& c = GetParam();
  SCOPED_TRACE(::testing::PrintToString(texts_));
  const UpdaterError* error = final_error(answers_);
  ASSERT_NE(error, nullptr);
  const auto* failed = error->get_if<UpdaterError::TaskFailed>();
  ASSERT_NE(failed, nullptr) << error->debug();
  if (c.host_fails) {
    ASSERT_TRUE(failed->task.is<TaskKind::HostInstall>());
    EXPECT_EQ(failed->task.get_if<TaskKind::HostInstall>()->id.version.version, kVersion);
    EXPECT_TRUE(failed->error->is<UpdaterError::Patch>()) << failed->error->debug();
  } else {
    ASSERT_TRUE(failed->task.is<TaskKind::ModuleInstall>());
    EXPECT_EQ(failed->task.get_if<TaskKind::ModuleInstall>()->id.version.module.name, "spell");
    const auto* inner = failed->error->get_if<UpdaterError::Other>();
    ASSERT_NE(inner, nullptr) << failed->error->debug();
    EXPECT_NE(inner->error.get<delta_update::DeltaError>(), nullptr) << inner->error.debug();
  }
  // The task's Failed answer carries the same error.
  const auto reported = std::find_if(answers_.begin(), answers_.end(), [](const auto& response) {
    const auto* p = response.template get_if<UpdaterResponse::TaskProgress>();
    return p && p->state.template is<TaskState::Failed>();
  });
  ASSERT_NE(reported, answers_.end());
  const auto& reported_error =
      reported->get_if<UpdaterResponse::TaskProgress>()->state.get_if<TaskState::Failed>()->error;
  ASSERT_TRUE(reported_error.is<UpdaterError::TaskFailed>());
  EXPECT_EQ(reported_error.get_if<UpdaterError::TaskFailed>()->error, failed->error);
}

// Waiting for all four tasks, both downloads live, then the replay.
TEST_P(RunFailureTest, AllTasksAreAwaitedAndBothDownloadsAnswered) {
  SCOPED_TRACE(::testing::PrintToString(texts_));
  ASSERT_GE(texts_.size(), 8u);
  EXPECT_EQ(
      std::vector<std::string>(texts_.begin(), texts_.begin() + 4),
      (std::vector<std::string>{"wait dl:host", "wait dl:spell", "wait in:host", "wait in:spell"}));
  EXPECT_EQ(texts_[texts_.size() - 2], "combined failed");
  EXPECT_EQ(texts_.back(), "error");
  EXPECT_NE(std::find(texts_.begin(), texts_.end(), "metrics dl:host ok"), texts_.end());
  EXPECT_NE(std::find(texts_.begin(), texts_.end(), "metrics dl:spell ok"), texts_.end());
}

// Nothing of the other task is replayed: a failed host withholds every
// module answer, also a module's own failure; a failed module withholds the
// completed host's answers.
TEST_P(RunFailureTest, OnlyTheFailedInstallIsReplayed) {
  SCOPED_TRACE(::testing::PrintToString(texts_));
  ASSERT_GE(texts_.size(), 8u);
  const auto installs = install_texts();
  for (const auto& text : installs) {
    EXPECT_FALSE(text.starts_with("metrics " + other_)) << text;
    EXPECT_FALSE(text.starts_with("fail " + other_)) << text;
  }
  EXPECT_EQ(std::count(installs.begin(), installs.end(), "done " + failing_), 0);
  ASSERT_GE(installs.size(), 2u);
  EXPECT_EQ(installs[installs.size() - 2], "metrics " + failing_ + " failed");
  EXPECT_EQ(installs.back(), "fail " + failing_);
}

TEST_P(RunFailureTest, InstallProgressIsStreamedOrHeldAsAsked) {
  SCOPED_TRACE(::testing::PrintToString(texts_));
  ASSERT_GE(texts_.size(), 8u);
  const auto installs = install_texts();
  ASSERT_GE(installs.size(), 2u);
  if (GetParam().stream_install_progress) {
    // Progress came live; only the failed task's metrics and Failed are held.
    const auto live_end = installs.end() - 2;
    EXPECT_TRUE(std::all_of(installs.begin(), live_end, [](const std::string& text) {
      return text.starts_with("work ") || text.starts_with("done ");
    }));
    EXPECT_NE(std::find(installs.begin(), live_end, "work " + failing_ + " 10"), live_end);
  } else {
    // Held: the failed task's answers only, all after the downloads.
    std::size_t last_download = 0;
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (is_download_text(texts_[i]) && !is_wait_text(texts_[i])) last_download = i;
    const auto first_install = std::find(texts_.begin(), texts_.end(), "work " + failing_ + " 0");
    EXPECT_LT(last_download, static_cast<std::size_t>(first_install - texts_.begin()));
    ASSERT_GE(installs.size(), 4u);
    EXPECT_EQ(installs[0], "work " + failing_ + " 0");
    EXPECT_EQ(installs[1], "work " + failing_ + " 10");
    for (std::size_t i = 0; i + 2 < installs.size(); ++i)
      EXPECT_TRUE(installs[i].starts_with("work " + failing_ + " ")) << installs[i];
  }
}

TEST_P(RunFailureTest, TheRunsMetricsSayItFailed) {
  const auto combined = combined_metrics(answers_);
  ASSERT_TRUE(combined);
  EXPECT_FALSE(combined->success);
  EXPECT_EQ(combined->install_duration_ms, 0u);
  EXPECT_GE(combined->total_duration_ms, combined->download_duration_ms);
  const auto metrics = install_metrics(answers_);
  ASSERT_FALSE(metrics.empty());
  EXPECT_EQ(combined->update_id, metrics[0].update_id);
}

// Left prepared: the records pending, the staging directory with its
// marker, no module tree in it after a failed host, nothing published.
TEST_P(RunFailureTest, TheInstallIsLeftPreparedForTheNextRun) {
  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].install_state, InstallState::PendingInstall);
  EXPECT_FALSE(hosts[0].staging_complete);
  ASSERT_EQ(hosts[0].modules.size(), 1u);
  EXPECT_EQ(hosts[0].modules[0].install_state, InstallState::PendingInstall);
  const fs::path staging = installing_dir_path(root(), kVersion);
  EXPECT_TRUE(fs::is_regular_file(staging / kStagingMarkerName));
  if (GetParam().host_fails) {
    EXPECT_FALSE(fs::exists(staging / "modules" / "spell-1"));
  } else {
    EXPECT_EQ(tests::support::read_file(staging / "bin" / "app"), "app");
  }
  EXPECT_FALSE(fs::exists(host_dir_path(root(), kVersion)));
  EXPECT_EQ(stored_latest(), std::nullopt);
  EXPECT_TRUE(tests::support::tree_contents(incoming_dir_path(root())).empty());
}

// The next run with a good package installs everything; the package that
// was good is not fetched again.
TEST_P(RunFailureTest, TheNextRunWithGoodPackagesInstallsEverything) {
  const Manifest good = manifest(true, true);
  serve(good);
  const auto next = update(options_);
  ASSERT_EQ(describe(next.back()), "manifest") << ::testing::PrintToString(describe_all(next));
  const auto next_combined = combined_metrics(next);
  ASSERT_TRUE(next_combined);
  EXPECT_TRUE(next_combined->success);
  EXPECT_EQ(requests_for("host.pkg"), 1u);
  EXPECT_EQ(requests_for("spell.pkg"), 1u);
  EXPECT_TRUE(
      tests::support::tree_contents(host_dir_path(root(), kVersion)) ==
      (std::map<std::string, std::string>{{"bin", "dir"},
                                          {"bin/app", "file app"},
                                          {"share", "dir"},
                                          {"share/readme", "file hi"},
                                          {"modules", "dir"},
                                          {"modules/spell-1", "dir"},
                                          {"modules/spell-1/spell", "dir"},
                                          {"modules/spell-1/spell/spell.dat", "file words"}}));
  EXPECT_FALSE(fs::exists(installing_dir_path(root(), kVersion)));
  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].install_state, InstallState::Installed);
  ASSERT_EQ(hosts[0].modules.size(), 1u);
  EXPECT_EQ(hosts[0].modules[0].install_state, InstallState::Installed);
  EXPECT_EQ(stored_latest(), good);
}

INSTANTIATE_TEST_SUITE_P(Installs, RunFailureTest,
                         ::testing::Values(FailureCase{"HostHeld", true, false, false},
                                           FailureCase{"HostStreamed", true, false, true},
                                           FailureCase{"HostAndModuleHeld", true, true, false},
                                           FailureCase{"ModuleHeld", false, true, false},
                                           FailureCase{"ModuleStreamed", false, true, true}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace updater_client::run_test
