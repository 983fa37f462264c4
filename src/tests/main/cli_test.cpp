// Runs the built updater_bootstrap and checks its streams and exit status.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater_bootstrap {
namespace {

namespace fs = std::filesystem;
using Outcome = ::tests::support::ChildOutcome;

// Launches the binary named by UB_BINARY with the given arguments and extra environment. A child
// that could not be started adds a test failure with its error text, but the outcome is still
// returned, so the caller's own expectations also report.
Outcome run(const std::vector<std::string>& args,
            const std::map<std::string, std::string>& extra_env = {}) {
  Outcome outcome = ::tests::support::run_child(UB_BINARY, args, {.extra_env = extra_env});
  if (!outcome.started) ADD_FAILURE() << outcome.err;
  return outcome;
}

// Plain substring test; an empty part is always found.
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class CliErrorTest : public ::testing::Test {
 protected:
  // Names a "root" child of the temporary directory that no test creates, so the emptiness check
  // in expect_rejected fails if the program created the install root before rejecting its
  // arguments.
  std::string root() const { return (dir_.path() / "root").string(); }

  // A parse error: status 1, its message on standard error only, nothing
  // created under the temporary directory.
  void expect_rejected(const Outcome& outcome, std::vector<std::string_view> parts) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    for (auto part : parts) EXPECT_TRUE(contains(outcome.err, part)) << outcome.err;
    // That prefix appears only once parsing has succeeded and installation has begun, so its
    // absence shows the run stopped at parsing.
    EXPECT_FALSE(contains(outcome.err, "Installation failed")) << outcome.err;
    // Passes only when the program left the temporary directory empty, not even creating the root
    // path it was given.
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }

  ::tests::support::TempDir dir_;
};

TEST_F(CliErrorTest, NoArgumentsNamesBothRequiredArguments) {
  expect_rejected(run({}), {"root-path", "release-channel"});
}

TEST_F(CliErrorTest, ChannelMustMatchExactly) {
  // Channel text must match exactly: a capital letter, a leading space, a trailing newline and the
  // empty string are each refused with the channel parse error.
  for (const char* channel : {"Stavik", " stavik", "stavik\n", ""}) {
    SCOPED_TRACE(channel);
    expect_rejected(run({root(), channel}), {"release-channel", "ReleaseChannelParseError"});
  }
}

TEST_F(CliErrorTest, RootAndChannelSwapped) {
  // The path text lands where the channel is expected and fails the channel parse, even though
  // "stavik" would be accepted as a root path.
  expect_rejected(run({"stavik", root()}), {"release-channel", "ReleaseChannelParseError"});
}

TEST_F(CliErrorTest, FourthValueIsUnexpected) {
  // Root, channel and repository URL are the three positional values; a fourth is refused and
  // named in the message.
  expect_rejected(run({root(), "stavik", "https://example.test/", "surplus"}), {"surplus"});
}

TEST_F(CliErrorTest, UnknownFlagAndShortNoGui) {
  expect_rejected(run({"--bogus", root(), "stavik"}), {"--bogus"});
  // The no-GUI option has only its long spelling, so "-n" is refused like any unknown flag.
  expect_rejected(run({"-n", root(), "stavik"}), {"-n"});
}

TEST(CliOutputTest, HelpOnStandardOutput) {
  const Outcome outcome = run({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  for (std::string_view part :
       {"root-path", "release-channel", "repository-url", "--no-gui",
        "Use terminal progress instead of opening a setup window",
        "Path where Quillar will be installed to", "One of mardelle, kestrin, ovrin or stavik",
        "URL of the Quillar updater service"}) {
    EXPECT_TRUE(contains(outcome.out, part)) << part;
  }
}

TEST(CliOutputTest, VersionOnStandardOutput) {
  const Outcome outcome = run({"--version"});
  EXPECT_EQ(outcome.status, 0);
  // The version goes to standard output with a trailing newline, and standard error stays empty.
  EXPECT_EQ(outcome.out, "0.1.0\n");
  EXPECT_EQ(outcome.err, "");
}

// An update service that cannot be reached: the installation fails on
// standard error and standard output stays clear. Nothing listens on the
// discard port of 127.0.0.1, so the connection is refused at once.
TEST(CliOutputTest, UnreachableServiceKeepsStandardOutputClear) {
  ::tests::support::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  // Runs once with the inherited environment and once with DISPLAY set to empty, to show that with
  // --no-gui the outcome does not depend on it.
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"DISPLAY", ""}}}) {
    const Outcome outcome = run({"--no-gui", root, "stavik", "http://127.0.0.1:9/"}, env);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // Terminal progress is written to standard error, starting with the checking line; the failure
    // follows later on a line of its own.
    EXPECT_TRUE(outcome.err.starts_with("Checking for updates...\n")) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "\nInstallation failed: ")) << outcome.err;
  }
}

}  // namespace
}  // namespace updater_bootstrap
