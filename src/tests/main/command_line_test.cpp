/*
 * Tests parse_command_line and start_up. Each helper puts a program name in front as argv[0]. The
 * parser's Result holds either a CommandLine or a CommandLineExit, which gives the exit status,
 * whether the text goes to standard output, and the text itself; help, version and errors all take
 * the exit branch. start_up also reads probe sources and an environment lookup, builds
 * BootstrapSettings and picks a run mode. CountingProbe counts how often its sources are
 * consulted, so the tests can show that a parse failure runs no probe.
 */
#include "src/main/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "src/main/startup.hpp"

namespace updater_bootstrap {
namespace {

using updater_client::ReleaseChannel;

// The vector is taken by value, so inserting the program name leaves the caller's list alone; the
// count passed includes that name.
support::Result<CommandLine, CommandLineExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "updater_bootstrap");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineParseTest, DefaultsWithoutOptionalValues) {
  const auto parsed = parse({"/opt/quillar", "stavik"});
  ASSERT_TRUE(parsed.has_value());
  // Fields in order are the no-GUI flag, root path, channel and repository URL; leaving out the
  // URL yields kDefaultRepositoryUrl.
  EXPECT_EQ(*parsed, (CommandLine{false, "/opt/quillar", ReleaseChannel::STAVIK,
                                  std::string(kDefaultRepositoryUrl)}));
}

TEST(CommandLineParseTest, ValuesAreTakenAsTyped) {
  // Nothing is trimmed or normalised: surrounding spaces, a relative path and doubled trailing
  // slashes all pass through unchanged.
  const auto parsed = parse({"--no-gui", " rel/ative ", "ovrin", "http://example.test"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed,
            (CommandLine{true, " rel/ative ", ReleaseChannel::OVRIN, "http://example.test"}));
  const auto slashes = parse({"r", "kestrin", "https://example.test//"});
  ASSERT_TRUE(slashes.has_value());
  EXPECT_EQ(slashes->repository_url, "https://example.test//");
}

TEST(CommandLineParseTest, EveryChannelText) {
  const std::pair<const char*, ReleaseChannel> channels[] = {{"mardelle", ReleaseChannel::MARDELLE},
                                                             {"kestrin", ReleaseChannel::KESTRIN},
                                                             {"ovrin", ReleaseChannel::OVRIN},
                                                             {"stavik", ReleaseChannel::STAVIK}};
  for (const auto& [text, channel] : channels) {
    const auto parsed = parse({"r", text});
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->release_channel, channel);
  }
}

TEST(CommandLineParseTest, NamesBothMissingArguments) {
  const auto parsed = parse({});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().status, 1);
  EXPECT_FALSE(parsed.error().to_stdout);
  EXPECT_NE(parsed.error().text.find("root-path"), std::string::npos);
  EXPECT_NE(parsed.error().text.find("release-channel"), std::string::npos);
}

TEST(CommandLineParseTest, HelpAndVersionGoToStandardOutput) {
  const auto version = parse({"--version"});
  ASSERT_FALSE(version.has_value());
  // Fields are status, to_stdout and text; version is a successful exit that prints to standard
  // output.
  EXPECT_EQ(version.error(), (CommandLineExit{0, true, "0.1.0\n"}));
  // Help wins even after otherwise valid positional values, and its short form "-h" behaves the
  // same.
  for (const auto& args : {std::vector<const char*>{"--help"}, {"-h"}, {"r", "stavik", "--help"}}) {
    const auto help = parse(args);
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(help.error().status, 0);
    EXPECT_TRUE(help.error().to_stdout);
    EXPECT_NE(help.error().text.find("Usage"), std::string::npos);
  }
}

// Probe inputs that record whether they were consulted.
struct CountingProbe {
  // Returned by the lsb_release source on every call.
  std::optional<std::string> lsb_output;
  // Counts calls to both sources together.
  int calls = 0;
  // The lambdas capture this, so the probe must outlive the returned sources. The file-reading
  // source always answers nothing, so after lsb_release the result depends on the lsb text alone.
  ProbeSources sources() {
    return {[this] {
              ++calls;
              return lsb_output;
            },
            [this](const std::string&) -> std::optional<std::string> {
              ++calls;
              return std::nullopt;
            }};
  }
};

// Finds no variable at all, which gives terminal mode, as BuildsTheSettings expects.
std::optional<std::string> no_environment(const char*) { return std::nullopt; }

support::Result<StartUp, CommandLineExit> start(
    std::vector<const char*> args, CountingProbe& probe,
    const EnvironmentLookup& environment = no_environment) {
  args.insert(args.begin(), "updater_bootstrap");
  return start_up(static_cast<int>(args.size()), args.data(), probe.sources(), environment);
}

TEST(StartUpTest, BuildsTheSettings) {
  CountingProbe probe{"Release:\t12\n"};
  const auto started = start({"/opt/q", "mardelle", "https://example.test/"}, probe);
  ASSERT_TRUE(started.has_value());
  // Expected settings: the root, the URL as typed, an empty optional third field, platform version
  // "12.0.0" built from the lsb line "Release: 12", and the host, channel, platform and
  // architecture tuple.
  const BootstrapSettings expected{"/opt/q",
                                   "https://example.test/",
                                   std::nullopt,
                                   "12.0.0",
                                   {updater_client::HostName::APP, ReleaseChannel::MARDELLE,
                                    updater_client::Platform::LINUX, updater_client::Arch::X64}};
  EXPECT_EQ(*started->settings, expected);
  EXPECT_EQ(started->mode, RunMode::Terminal);
}

// "rolling" gives a rolling version, and "n/a" gives unknown once the file source also answers
// nothing; neither produces a platform version.
TEST(StartUpTest, RollingOrUnknownDistributionLeavesPlatformVersionOut) {
  for (const char* lsb : {"Release:\trolling\n", "Release:\tn/a\n"}) {
    CountingProbe probe{lsb};
    const auto started = start({"/opt/q", "stavik"}, probe);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->settings->platform_version, std::nullopt) << lsb;
  }
}

// A DISPLAY value selects the setup window unless --no-gui forces terminal mode. The result is
// dereferenced without a check, so it relies on parsing succeeding.
TEST(StartUpTest, ModeFollowsDisplayAndNoGui) {
  auto display = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "DISPLAY") return ":0";
    return std::nullopt;
  };
  CountingProbe probe;
  EXPECT_EQ(start({"/opt/q", "stavik"}, probe, display)->mode, RunMode::SetupWindow);
  EXPECT_EQ(start({"--no-gui", "/opt/q", "stavik"}, probe, display)->mode, RunMode::Terminal);
}

// Swapped arguments fail the channel parse, and the call count stays 0 because start_up parses
// before it consults any probe source.
TEST(StartUpTest, ParseErrorRunsNoProbe) {
  CountingProbe probe;
  const auto started = start({"stavik", "/opt/q"}, probe);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().status, 1);
  EXPECT_NE(started.error().text.find("ReleaseChannelParseError"), std::string::npos);
  EXPECT_EQ(probe.calls, 0);
}

}  // namespace
}  // namespace updater_bootstrap
