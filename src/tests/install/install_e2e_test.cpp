// The built updater_bootstrap installs and updates against the local update
// service: its standard output, standard error, exit status and the tree it
// leaves, also when it fails or is cancelled.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/tests/test_release.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater_bootstrap {
namespace {

namespace fs = std::filesystem;
using ::tests::support::StdoutTarget;
using Outcome = ::tests::support::ChildOutcome;
using testing::TestRelease;
using testing::Tree;
using updater_client::HostVersionTriple;

// Two host versions one patch apart; the second is published as an update to the first.
constexpr HostVersionTriple kFirst{1, 0, 0};
constexpr HostVersionTriple kSecond{1, 0, 1};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Any byte above 0x7f means non-ASCII text reached the terminal stream.
bool ascii_only(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

// The files a published tree put under the host's directory.
Tree installed_files(const fs::path& host_dir, const Tree& published) {
  // Only paths from the published tree are checked, and a missing or non-regular file reads as
  // "<missing>", so extra installed files do not show up.
  Tree found;
  for (const auto& [path, body] : published) {
    const fs::path file = host_dir / path;
    found[path] = fs::is_regular_file(file) ? ::tests::support::read_file(file) : "<missing>";
  }
  return found;
}

class InstallE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = TestRelease::start();
    // SetUp asserts that the service started, so no test body runs without release_.
    ASSERT_TRUE(release_);
  }

  std::vector<std::string> args() const {
    // Terminal mode, the fixed channel, and the local service's URL as the repository.
    return {"--no-gui", root().string(), "stavik", release_->base_url()};
  }
  Outcome install(StdoutTarget target = StdoutTarget::Pipe) {
    return run(args(), {.stdout_target = target});
  }
  static Outcome run(const std::vector<std::string>& arguments,
                     ::tests::support::ChildOptions options = {}) {
    Outcome outcome = ::tests::support::run_child(UB_BINARY, arguments, std::move(options));
    // A child that could not start is a test failure, with the reason taken from err.
    if (!outcome.started) ADD_FAILURE() << outcome.err;
    return outcome;
  }
  fs::path root() const { return dir_.path() / "root"; }

  // A successful run: the version on standard output and nothing else, the
  // terminal's progress on standard error.
  void expect_installed(const Outcome& outcome, const std::string& version) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // The only standard output of a success is "app-" plus the version and a newline.
    EXPECT_EQ(outcome.out, "app-" + version + "\n");
    EXPECT_TRUE(contains(outcome.err, "Checking for updates...\n")) << outcome.err;
    // The last line on standard error is Starting..., after every progress line.
    EXPECT_TRUE(outcome.err.ends_with("\nStarting...\n")) << outcome.err;
    EXPECT_FALSE(contains(outcome.err, "Installation failed")) << outcome.err;
    EXPECT_TRUE(ascii_only(outcome.err)) << outcome.err;
  }

  ::tests::support::TempDir dir_;
  std::unique_ptr<TestRelease> release_;
};

TEST_F(InstallE2eTest, AFreshInstallThenARunThatDownloadsNothing) {
  release_->publish(kFirst, testing::host_tree(kFirst));
  const Outcome first = install();
  expect_installed(first, "1.0.0");
  // On a fresh install, the check for updates is the very first line.
  EXPECT_TRUE(first.err.starts_with("Checking for updates...\n")) << first.err;
  // The fresh install must print at least one percentage line.
  EXPECT_TRUE(contains(first.err, " - downloaded ")) << first.err;
  EXPECT_EQ(installed_files(root() / "app-1.0.0", testing::host_tree(kFirst)),
            testing::host_tree(kFirst));
  // Package requests show that the first run really downloaded something.
  EXPECT_GT(release_->package_requests(), 0u);

  // Clearing the recorded requests lets the second run be judged on its own.
  release_->service().clear_requests();
  const Outcome second = install();
  expect_installed(second, "1.0.0");
  // The installed version is already current, so no package is fetched.
  EXPECT_EQ(release_->package_requests(), 0u);
  // Only manifests: for the plan and for the update.
  EXPECT_EQ(
      release_->service().requests_for(std::string(::tests::update_service::kManifestPath)).size(),
      release_->service().requests().size());
}

TEST_F(InstallE2eTest, AnUpdateThroughADeltaPackage) {
  const Tree first_tree = testing::host_tree(kFirst);
  release_->publish(kFirst, first_tree);
  expect_installed(install(), "1.0.0");

  const Tree second_tree = testing::host_tree(kSecond);
  // The binaries must differ, or a delta would have nothing to carry.
  ASSERT_NE(second_tree.at("bin/app"), first_tree.at("bin/app"));
  // The second release is published with the first as its delta base, so the update can fetch one
  // delta instead of a full package.
  release_->publish(kSecond, second_tree, std::make_pair(kFirst, first_tree));
  release_->service().clear_requests();
  expect_installed(install(), "1.0.1");
  EXPECT_EQ(
      release_->service().requests_for(TestRelease::delta_package_path(kFirst, kSecond)).size(),
      1u);
  // No full package is fetched when a delta is available.
  EXPECT_TRUE(release_->service().requests_for(TestRelease::full_package_path(kSecond)).empty());
  EXPECT_EQ(installed_files(root() / "app-1.0.1", second_tree), second_tree);
}

// A failed update leaves the installed version exactly as it was.
TEST_F(InstallE2eTest, FailuresLeaveThePreviousVersionUntouched) {
  release_->publish(kFirst, testing::host_tree(kFirst));
  expect_installed(install(), "1.0.0");
  // The installed tree is read once, before either failure, and compared after each case.
  const Tree before = testing::read_tree(root() / "app-1.0.0");

  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"missing manifest",
       [&] {
         release_->service().set_fault(std::string(::tests::update_service::kManifestPath),
                                       {.status = 404});
       }},
      {"package bytes that do not match its hash",
       [&] {
         release_->publish(kSecond, testing::host_tree(kSecond));
         // One byte of the package is flipped, so its content no longer matches the published
         // hash.
         release_->service().set_fault(TestRelease::full_package_path(kSecond),
                                       {.flip_byte_at = 10});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are reset before each case so that the cases do not stack.
    release_->service().clear_faults();
    c.arrange();
    const Outcome outcome = install();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("Checking for updates...\n")) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "\nInstallation failed: ")) << outcome.err;
    // A failed run never reaches the Starting... line.
    EXPECT_FALSE(contains(outcome.err, "Starting...")) << outcome.err;
    EXPECT_TRUE(ascii_only(outcome.err)) << outcome.err;
    EXPECT_EQ(testing::read_tree(root() / "app-1.0.0"), before);
    // No directory for the newer version is left behind.
    EXPECT_FALSE(fs::exists(root() / "app-1.0.1"));
  }
}

TEST_F(InstallE2eTest, CtrlCDuringADownloadCancelsAndTheNextRunCompletes) {
  release_->publish(kFirst, testing::host_tree(kFirst));
  // The package body is served slowly and stops at the gate named held, so the child is still
  // inside the download when SIGINT is sent.
  release_->service().set_fault(
      TestRelease::full_package_path(kFirst),
      {.slow_body = true, .slow_chunk = 8, .gate = "held", .gate_after = 16});
  {
    ::tests::support::Child child(UB_BINARY, args());
    if (!child.started()) ADD_FAILURE() << child.start_error();
    // The signal is sent only after the service reports that the gate was reached.
    ASSERT_TRUE(release_->service().wait_at_gate("held", 1));
    child.signal(SIGINT);
    const Outcome canceled = child.finish();
    // A cancellation exits with 130, not with the failure status 1.
    EXPECT_EQ(canceled.status, 130) << canceled.err;
    EXPECT_EQ(canceled.out, "");
    EXPECT_TRUE(canceled.err.ends_with("\nInstallation canceled\n")) << canceled.err;
    EXPECT_FALSE(contains(canceled.err, "Installation failed")) << canceled.err;
  }
  release_->service().clear_faults();
  // Faults are cleared and the gate opened so that the next run downloads normally.
  release_->service().open_gate("held");
  expect_installed(install(), "1.0.0");
}

// A setup window that cannot come up (a display name that names no server):
// window mode says why, in the log too, and shows the terminal's progress.
TEST_F(InstallE2eTest, WindowModeFallsBackToTerminalProgress) {
  release_->publish(kFirst, testing::host_tree(kFirst));
  const Outcome outcome = run(
      {root().string(), "stavik", release_->base_url()},
      {.extra_env = {{"DISPLAY", "no-such-display"}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}}});
  expect_installed(outcome, "1.0.0");
  // The first line of standard error, newline included, is the fallback message.
  const std::string line = outcome.err.substr(0, outcome.err.find('\n') + 1);
  EXPECT_TRUE(line.starts_with("Setup window unavailable: ")) << outcome.err;
  EXPECT_TRUE(line.ends_with("; continuing in terminal mode.\n")) << outcome.err;
  EXPECT_TRUE(outcome.err.starts_with(line + "Checking for updates...\n")) << outcome.err;
  // The log holds exactly that line; progress lines go to standard error only.
  EXPECT_EQ(::tests::support::read_file(root() / "bootstrap.log"), line);
}

// The version line that cannot be written fails the run, also on a closed
// pipe (SIGPIPE does not end the program silently).
TEST_F(InstallE2eTest, AVersionLineThatCannotBeWrittenIsAFailure) {
  release_->publish(kFirst, testing::host_tree(kFirst));
  // /dev/full fails writes with ENOSPC, and a pipe with no reader fails them with EPIPE, which the
  // program has to see as an error rather than be ended by SIGPIPE.
  for (const StdoutTarget target : {StdoutTarget::DevFull, StdoutTarget::ClosedPipe}) {
    SCOPED_TRACE(static_cast<int>(target));
    const Outcome outcome = install(target);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    // The installation itself succeeded; only printing the version failed.
    EXPECT_TRUE(contains(outcome.err, "\nStarting...\n")) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("failed to write the installed version to standard output: " +
                                      std::string(target == StdoutTarget::DevFull
                                                      ? "No space left on device\n"
                                                      : "Broken pipe\n")))
        << outcome.err;
  }
}

}  // namespace
}  // namespace updater_bootstrap
