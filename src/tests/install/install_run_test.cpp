// Whole installation runs in this process, with the real engine against the
// local update service: the results and the exact sequence of reports.

#include "src/install/install_run.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/tests/progress_test_tasks.hpp"
#include "src/tests/test_release.hpp"
#include "tests/support/curl_environment.hpp"

namespace updater_bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::TestRelease;
using updater_client::HostVersionTriple;

class RecordingSink final : public ProgressSink {
 public:
  void report(ProgressSummary summary) override { reports.push_back(std::move(summary)); }
  std::vector<ProgressSummary> reports;
};

constexpr HostVersionTriple kVersion{1, 0, 0};

class InstallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = TestRelease::start();
    ASSERT_TRUE(release_);
  }

  InstallResult install(RecordingSink& sink) {
    return run_install(testing::install_settings(root_.path(), release_->base_url()), sink);
  }

  ::tests::support::TempDir root_;
  std::unique_ptr<TestRelease> release_;
};

TEST_F(InstallRunTest, AFreshInstallReportsCheckingFirstAndStartingLast) {
  release_->publish(kVersion, testing::host_tree(kVersion));
  RecordingSink sink;
  const InstallResult result = install(sink);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, kVersion);
  EXPECT_EQ(testing::read_tree(root_ / "app-1.0.0" / "bin"),
            (testing::Tree{{"app", testing::host_tree(kVersion).at("bin/app")}}));

  const auto& reports = sink.reports;
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), checking_summary());
  EXPECT_EQ(reports.back(), starting_summary());
  // The update's final answer: both packages, host and module, complete.
  EXPECT_EQ(reports[reports.size() - 2],
            (ProgressSummary{"Installing update 2 of 2\u2026", ProgressPercentages{100, 100},
                             ProgressPhase::Done}));
  // In between, progress only, never going backwards.
  double download = 0;
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(reports[i].phase, ProgressPhase::Checking);
    EXPECT_NE(reports[i].phase, ProgressPhase::Starting);
    ASSERT_TRUE(reports[i].percentages);
    EXPECT_GE(reports[i].percentages->download_percent, download);
    download = reports[i].percentages->download_percent;
  }
}

// The second run finds everything installed: the update answers at once,
// nothing is downloaded, and a new engine answers the same request ids.
TEST_F(InstallRunTest, NothingToInstallReportsCheckingOneDoneSummaryAndStarting) {
  release_->publish(kVersion, testing::host_tree(kVersion));
  RecordingSink first;
  ASSERT_TRUE(install(first));
  release_->service().clear_requests();

  RecordingSink second;
  const InstallResult result = install(second);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, kVersion);
  EXPECT_EQ(second.reports, (std::vector<ProgressSummary>{
                                checking_summary(),
                                {"Installing updates\u2026", std::nullopt, ProgressPhase::Done},
                                starting_summary(),
                            }));
  EXPECT_EQ(release_->package_requests(), 0u);
}

// A failure reports nothing after checking_summary but the progress that
// came before it: never starting_summary.
TEST_F(InstallRunTest, AMissingManifestFailsWithItsDiagnosticForm) {
  release_->service().set_fault(std::string(::tests::update_service::kManifestPath),
                                {.status = 404});
  RecordingSink sink;
  const InstallResult result = install(sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Other(")) << result.error();
  EXPECT_EQ(sink.reports, std::vector<ProgressSummary>{checking_summary()});
}

TEST_F(InstallRunTest, APackageWithTheWrongBytesFailsTheRun) {
  release_->publish(kVersion, testing::host_tree(kVersion));
  release_->service().set_fault(TestRelease::full_package_path(kVersion), {.flip_byte_at = 10});
  RecordingSink sink;
  const InstallResult result = install(sink);
  ASSERT_FALSE(result);
  ASSERT_FALSE(sink.reports.empty());
  EXPECT_EQ(sink.reports.front(), checking_summary());
  for (const ProgressSummary& report : sink.reports) {
    EXPECT_NE(report.phase, ProgressPhase::Starting);
  }
  EXPECT_FALSE(fs::exists(root_ / "app-1.0.0"));
}

}  // namespace
}  // namespace updater_bootstrap
