/*
 * Tests reading packages/RELEASES to find the newest host version that the file lists and that
 * also has a directory in the install root. parse_releases_line turns one line into a version and
 * accepts only full packages. read_releases reads the whole file and checks each listed version
 * against the root's host directories.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/lib/releases.hpp"
#include "updater_client/tests/db_test_support.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

struct LineCase {
  std::string line;
  std::optional<HostVersionTriple> expected;
};

TEST(GcReleasesLine, ReadsFullPackagesOnly) {
  // The file name must be the second field and end in .nupkg, either with -full or with no suffix,
  // and its version must have exactly three parts. A third field is not required and a leading +
  // on a part is accepted, while negative, empty or too large parts (2^32) fail. Tab, no-break and
  // ideographic spaces separate fields, and a trailing \r is ignored.
  const LineCase cases[] = {
      {"SHA App-1.2.3-full.nupkg 100", HostVersionTriple{1, 2, 3}},
      {"SHA App-1.2.4-delta.nupkg 100", std::nullopt},
      {"SHA App-1.2.nupkg 5", std::nullopt},
      {"SHA App-1.2.3.4-full.nupkg 5", std::nullopt},
      {"App-1.2.3-full.nupkg", std::nullopt},
      {"", std::nullopt},
      {"SHA App-1.2.3-full.zip 5", std::nullopt},
      {"SHA 4.5.6.nupkg", HostVersionTriple{4, 5, 6}},
      {"SHA My-App-+7.0.+1.nupkg", HostVersionTriple{7, 0, 1}},
      {"SHA App-1.2.4294967296-full.nupkg", std::nullopt},
      {"SHA App-1.2.-3-full.nupkg", std::nullopt},
      {"SHA App-1.+.3.nupkg", std::nullopt},
      {"\tSHA\u00a0App-2.0.0-full.nupkg\u3000x\r", HostVersionTriple{2, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_releases_line(c.line), c.expected) << c.line;
}

class GcReleases : public ::testing::Test {
 protected:
  // Every read uses the scratch directory as its root and the test host with only its platform
  // replaced.
  BootstrapSettings settings(Platform platform) const {
    BootstrapSettings out;
    out.root_path = dir_.path().string();
    out.host = testing::kHost;
    out.host.platform = platform;
    return out;
  }
  void write_releases(const std::string& text) {
    fs::create_directories(dir_.path() / "packages");
    // Written in binary mode so the \r\n line ending in the text reaches the file unchanged.
    std::ofstream(dir_.path() / "packages" / "RELEASES", std::ios::binary) << text;
  }
  std::optional<HostVersionTriple> read(Platform platform) {
    auto s = settings(platform);
    return testing::run_to_end(read_releases(pool_, s, *fs_utils::RootDir::open(dir_.path())));
  }

  ScratchDir dir_;
  support::BlockingPool pool_;
};

TEST_F(GcReleases, NewestListedVersionOnDisk) {
  write_releases(
      "A App-1.2.3-full.nupkg 1\nB App-1.2.4-delta.nupkg 2\r\nC App-1.2.5-full.nupkg 3\n");
  fs::create_directories(host_dir_path(dir_.path(), {1, 2, 3}));
  fs::create_directories(host_dir_path(dir_.path(), {1, 2, 4}));
  // 1.2.4 has a directory but is listed only as a delta, and 1.2.5 is listed but has no directory
  // yet, so 1.2.3 wins; once 1.2.5's directory exists, it is the newest.
  EXPECT_EQ(read(Platform::WIN), (HostVersionTriple{1, 2, 3}));
  // Linux settings give nothing from the same file and directories.
  EXPECT_EQ(read(Platform::LINUX), std::nullopt);
  fs::create_directories(host_dir_path(dir_.path(), {1, 2, 5}));
  EXPECT_EQ(read(Platform::WIN), (HostVersionTriple{1, 2, 5}));
}

TEST_F(GcReleases, HostPathMustBeADirectory) {
  write_releases("A App-1.2.3-full.nupkg 1\n");
  std::ofstream(host_dir_path(dir_.path(), {1, 2, 3})) << "file";
  EXPECT_EQ(read(Platform::WIN), std::nullopt);
  fs::remove(host_dir_path(dir_.path(), {1, 2, 3}));
  fs::create_directories(dir_.path() / "target");
  // A link there is not followed: it is no directory of the root.
  fs::create_directory_symlink(dir_.path() / "target", host_dir_path(dir_.path(), {1, 2, 3}));
  EXPECT_EQ(read(Platform::WIN), std::nullopt);
  fs::remove(host_dir_path(dir_.path(), {1, 2, 3}));
  fs::create_directories(host_dir_path(dir_.path(), {1, 2, 3}));
  EXPECT_EQ(read(Platform::WIN), (HostVersionTriple{1, 2, 3}));
}

TEST_F(GcReleases, UnreadableFileGivesNothing) {
  EXPECT_EQ(read(Platform::WIN), std::nullopt);
  fs::create_directories(host_dir_path(dir_.path(), {1, 2, 3}));
  // With a stray 0xff byte in the size field the read gives nothing, although a line case above
  // parses with a non-numeric size.
  write_releases("A App-1.2.3-full.nupkg \xff\n");
  EXPECT_EQ(read(Platform::WIN), std::nullopt);
}

}  // namespace
}  // namespace updater_client
