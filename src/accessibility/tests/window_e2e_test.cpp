// The built updater_bootstrap's setup window on Xvfb, read and driven through
// the accessibility bus by window_e2e_check.py, against the local update
// service.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/tests/test_release.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "window_toolkit/tests/window_test_support.hpp"

namespace updater_bootstrap {
namespace {

using testing::TestRelease;
constexpr updater_client::HostVersionTriple kVersion{1, 0, 0};
const std::string kManifestPath(::tests::update_service::kManifestPath);

class WindowAccessibilityE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.started()) << display_.error();
    release_ = TestRelease::start();
    ASSERT_TRUE(release_);
    release_->publish(kVersion, testing::host_tree(kVersion));
  }
  void TearDown() override {
    if (release_) release_->service().open_gate("held");
  }

  ::tests::support::ChildOutcome check(const std::string& scenario) {
    ::tests::support::ChildOptions options;
    options.search_path = true;
    options.cleared_env.push_back("DBUS_SESSION_BUS_ADDRESS");
    options.extra_env["PYTHONPATH"] = ATSPI_TEST_DIR;
    return ::tests::support::run_child(
        "dbus-run-session",
        {"--", "/usr/bin/python3", std::string(ATSPI_TEST_DIR) + "/window_e2e_check.py", scenario,
         UB_BINARY, (dir_.path() / "root").string(), release_->base_url(), display_.display()},
        options);
  }

  window_toolkit::testing::Xvfb display_;
  ::tests::support::TempDir dir_;
  std::unique_ptr<TestRelease> release_;
};

TEST_F(WindowAccessibilityE2e, TreeFocusHiddenRetryAndCancelWhileInstalling) {
  // The download is held after its first bytes, so the window stays in
  // progress with its progress bar.
  release_->service().set_fault(
      TestRelease::full_package_path(kVersion),
      {.slow_body = true, .slow_chunk = 8, .gate = "held", .gate_after = 16});
  const auto outcome = check("installing");
  EXPECT_EQ(outcome.status, 0) << outcome.out << "\n" << outcome.err;
  EXPECT_NE(outcome.out.find("window e2e check passed"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("app-"), std::string::npos) << outcome.out;
  // The click on Retry started no second installation.
  EXPECT_EQ(release_->service().requests_for(TestRelease::full_package_path(kVersion)).size(), 1u);
}

TEST_F(WindowAccessibilityE2e, PausedTreeTabAndRetryThatSucceeds) {
  release_->service().set_fault(kManifestPath, {.status = 404, .times = 1});
  const auto outcome = check("paused");
  EXPECT_EQ(outcome.status, 0) << outcome.out << "\n" << outcome.err;
  EXPECT_NE(outcome.out.find("window e2e check passed"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("app-1.0.0\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find("Installation failed: "), std::string::npos) << outcome.err;
  // The first run failed before its download; the second downloaded once.
  EXPECT_EQ(release_->service().requests_for(TestRelease::full_package_path(kVersion)).size(), 1u);
}

}  // namespace
}  // namespace updater_bootstrap
