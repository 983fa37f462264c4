/*
 * Tests Linux distribution version detection. Raw version text is parsed into one of four
 * DistroVersion alternatives: unknown, semantic, rolling and custom. Dedicated readers take
 * lsb_release output and os-release text, and probe_distro_version tries its sources in a fixed
 * order. platform_version_of turns a result into an optional platform version string. FakeSources
 * stands in for the lsb_release command and the files, and records each path read, so the tests
 * can check the order and the shortcuts of the probe. The PrintTo overloads let gtest show the
 * alternatives readably in failure messages.
 */
#include "src/main/distro_version.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

namespace updater_bootstrap {

// gtest finds these overloads by argument-dependent lookup in the types' namespace, which is why
// they sit outside the anonymous namespace.
void PrintTo(const UnknownVersion&, std::ostream* os) { *os << "Unknown"; }
void PrintTo(const SemanticVersion& v, std::ostream* os) {
  *os << "Semantic(" << v.major << ", " << v.minor << ", " << v.patch << ")";
}
// A rolling version without a label prints as "Rolling()".
void PrintTo(const RollingVersion& v, std::ostream* os) {
  *os << "Rolling(" << v.label.value_or("") << ")";
}
void PrintTo(const CustomVersion& v, std::ostream* os) { *os << "Custom(" << v.text << ")"; }

namespace {

// Only semantic and custom versions give a value: semantic as "major.minor.patch", custom as its
// text unchanged. Unknown and rolling versions give nothing, whether or not they carry a label.
TEST(PlatformVersionTest, FollowsTheRuleTable) {
  const std::pair<DistroVersion, std::optional<std::string>> cases[] = {
      {UnknownVersion{}, std::nullopt},           {SemanticVersion{12, 0, 0}, "12.0.0"},
      {SemanticVersion{22, 4, 3}, "22.4.3"},      {RollingVersion{}, std::nullopt},
      {RollingVersion{"20240101"}, std::nullopt}, {CustomVersion{"trixie/sid"}, "trixie/sid"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(platform_version_of(cases[i].first), cases[i].second) << "case " << i;
  }
}

// One or two numeric parts are padded with zeros, so "22.04" becomes 22, 4, 0 and loses its
// leading zero. Surrounding whitespace is trimmed. Four parts, an empty part, a trailing dot or a
// number too large to hold all fall back to a custom version with the trimmed text. "rolling" in
// either case gives an unlabelled rolling version, and empty or blank text gives unknown.
TEST(DistroVersionTextTest, Parses) {
  const std::pair<std::string, DistroVersion> cases[] = {
      {"12", SemanticVersion{12, 0, 0}},
      {"22.04", SemanticVersion{22, 4, 0}},
      {"3.18.4\n", SemanticVersion{3, 18, 4}},
      {"1.2.3.4", CustomVersion{"1.2.3.4"}},
      {"1..2", CustomVersion{"1..2"}},
      {"12.", CustomVersion{"12."}},
      {"99999999999999999999", CustomVersion{"99999999999999999999"}},
      {" trixie/sid\n", CustomVersion{"trixie/sid"}},
      {"rolling", RollingVersion{}},
      {"Rolling", RollingVersion{}},
      {"", UnknownVersion{}},
      {" \n", UnknownVersion{}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_version_text(text), expected) << text;
  }
}

// Only the "Release:" line counts; "n/a" and a missing line both give unknown.
TEST(LsbReleaseTest, ReadsTheReleaseLine) {
  EXPECT_EQ(version_from_lsb_release("No LSB modules are available.\n"
                                     "Distributor ID:\tDebian\n"
                                     "Description:\tDebian GNU/Linux 12 (bookworm)\n"
                                     "Release:\t12\n"
                                     "Codename:\tbookworm\n"),
            (DistroVersion{SemanticVersion{12, 0, 0}}));
  EXPECT_EQ(version_from_lsb_release("Distributor ID:\tArch\nRelease:\trolling\n"),
            DistroVersion{RollingVersion{}});
  EXPECT_EQ(version_from_lsb_release("Release:\tn/a\nCodename:\ttrixie\n"),
            DistroVersion{UnknownVersion{}});
  EXPECT_EQ(version_from_lsb_release("Distributor ID:\tDebian\n"), DistroVersion{UnknownVersion{}});
}

// Single or double quotes around VERSION_ID are removed, and VERSION_ID_LIKE is not taken for it.
// BUILD_ID=rolling gives a rolling version. With the tumbleweed ID, VERSION_ID becomes the rolling
// label instead of a semantic version; with no version key the result is unknown.
TEST(OsReleaseTest, ReadsVersionId) {
  EXPECT_EQ(version_from_os_release("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"),
            (DistroVersion{SemanticVersion{12, 0, 0}}));
  EXPECT_EQ(version_from_os_release("VERSION_ID_LIKE=9\nVERSION_ID=3.18.4\n"),
            (DistroVersion{SemanticVersion{3, 18, 4}}));
  EXPECT_EQ(version_from_os_release("VERSION_ID='40 beta'\n"),
            DistroVersion{CustomVersion{"40 beta"}});
  EXPECT_EQ(version_from_os_release("NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n"),
            DistroVersion{RollingVersion{}});
  EXPECT_EQ(version_from_os_release("ID=\"opensuse-tumbleweed\"\nVERSION_ID=\"20240101\"\n"),
            DistroVersion{RollingVersion{"20240101"}});
  EXPECT_EQ(version_from_os_release("NAME=\"Debian GNU/Linux\"\nID=debian\n"),
            DistroVersion{UnknownVersion{}});
}

// Probe inputs from texts; records which files were read.
struct FakeSources {
  std::optional<std::string> lsb_output;
  std::map<std::string, std::string> files;
  // Every path requested, in order, including paths with no content.
  std::vector<std::string> read;

  // Captures this, so the fake must outlive the sources it returns.
  ProbeSources sources() {
    return {[this] { return lsb_output; },
            [this](const std::string& path) -> std::optional<std::string> {
              read.push_back(path);
              auto it = files.find(path);
              if (it == files.end()) return std::nullopt;
              return it->second;
            }};
  }
};

// A usable lsb_release answer ends the probe before any file is read.
TEST(DistroProbeTest, LsbReleaseAnswersFirst) {
  FakeSources fake{"Release:\t22.04\n", {{"/etc/os-release", "VERSION_ID=1\n"}}, {}};
  EXPECT_EQ(probe_distro_version(fake.sources()), (DistroVersion{SemanticVersion{22, 4, 0}}));
  EXPECT_TRUE(fake.read.empty());
}

// No lsb output and an "n/a" release both fall through to /etc/os-release.
TEST(DistroProbeTest, OsReleaseWhenLsbReleaseGivesNothing) {
  for (std::optional<std::string> lsb :
       {std::optional<std::string>(), std::optional<std::string>("Release:\tn/a\n")}) {
    FakeSources fake{lsb, {{"/etc/os-release", "VERSION_ID=\"12\"\n"}}, {}};
    EXPECT_EQ(probe_distro_version(fake.sources()), (DistroVersion{SemanticVersion{12, 0, 0}}));
  }
}

// When os-release has no version, distribution files are tried: the number is taken from text such
// as "Fedora release 38", and an empty arch-release still means rolling.
TEST(DistroProbeTest, DistributionReleaseFilesLast) {
  struct Case {
    std::string path;
    std::string content;
    DistroVersion expected;
  };
  const std::vector<Case> cases = {
      {"/etc/redhat-release", "Fedora release 38 (Thirty Eight)\n", SemanticVersion{38, 0, 0}},
      {"/etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n",
       SemanticVersion{7, 9, 2009}},
      {"/etc/alpine-release", "3.19.1\n", SemanticVersion{3, 19, 1}},
      {"/etc/debian_version", "trixie/sid\n", CustomVersion{"trixie/sid"}},
      {"/etc/arch-release", "", RollingVersion{}},
  };
  for (const auto& c : cases) {
    FakeSources fake{std::nullopt, {{"/etc/os-release", "ID=x\n"}, {c.path, c.content}}, {}};
    EXPECT_EQ(probe_distro_version(fake.sources()), c.expected) << c.path;
  }
}

TEST(DistroProbeTest, NothingAnswersMeansUnknown) {
  FakeSources fake{std::nullopt, {}, {}};
  EXPECT_EQ(probe_distro_version(fake.sources()), DistroVersion{UnknownVersion{}});
  // With no answer anywhere, /etc/os-release is the first file requested.
  EXPECT_EQ(fake.read.front(), "/etc/os-release");
}

TEST(DistroProbeTest, RunsTheSystemLsbRelease) {
  // Runs the real command only where it is installed, and is skipped elsewhere.
  if (!std::filesystem::exists("/usr/bin/lsb_release")) GTEST_SKIP() << "no lsb_release";
  const auto output = system_probe_sources().lsb_release_output();
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find("Release:"), std::string::npos);
}

}  // namespace
}  // namespace updater_bootstrap
