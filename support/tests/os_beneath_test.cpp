// Opening paths below a directory, through openat2 and through the walk
// that stands in for it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/os/beneath.hpp"
#include "support/os/file_io.hpp"
#include "support/os/os.hpp"

namespace support::os {
namespace {

namespace fs = std::filesystem;

// Table-driven check of is_plain_name. A name passes only when it is non-empty, is not "." or
// "..", and holds no slash. The strings built with an explicit length carry an embedded NUL byte,
// and these must fail too, since a C string handed to the kernel would end at that byte.
TEST(PlainName, AcceptsOnlyOneRealComponent) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"a", true},
      {"a.b", true},
      {"...", true},
      {" ", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a/", false},
      {std::string("..\0", 3), false},
      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
  };
  for (const Case& c : cases) {
    // Printing the byte length rather than the name keeps failures readable for the cases that
    // contain NUL bytes.
    EXPECT_EQ(is_plain_name(c.name), c.plain) << "name of " << c.name.size() << " bytes";
  }
}

// Stands for a kernel without openat2. Once this is installed in the table, open_beneath sees
// ENOSYS and must take its walk instead.
int no_openat2(int, const char*, open_how*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

// A tree with a link that stays inside it and one that leads out.
class OpenBeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the path of the directory
    // it created.
    char pattern[] = "/tmp/beneath-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    fs::create_directories(root_ / "a" / "inner");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "a" / "inner" / "file") << "inside";
    std::ofstream(base_ / "outside" / "file") << "outside";
    // There are three directory links: link_in is relative and stays in root, link_out is absolute
    // and points outside, and climb_out is relative and climbs two levels out of root. file_link
    // is a relative link to a file inside.
    fs::create_directory_symlink("inner", root_ / "a" / "link_in");
    fs::create_directory_symlink(base_ / "outside", root_ / "a" / "link_out");
    fs::create_directory_symlink("../../outside", root_ / "a" / "climb_out");
    fs::create_symlink("inner/file", root_ / "a" / "file_link");
    // Every path in these tests is resolved beneath this descriptor.
    auto fd = open_at(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    root_fd_ = std::move(*fd);
    // This is the real table with only openat2 replaced. It has no effect until a ScopedOs
    // installs it.
    table_ = real_os();
    table_.openat2 = no_openat2;
  }
  void TearDown() override { fs::remove_all(base_); }

  // The walk stands in for openat2 when the parameter says so.
  Result<UniqueFd, IoError> open(std::string_view path, int flags, Links links) {
    // With parameter false the kernel's own openat2 is used. With true, table_ is installed for
    // this one call only, so open_beneath sees ENOSYS.
    if (!GetParam()) return open_beneath(root_fd_.get(), path, flags, 0644, links);
    ScopedOs walk(table_);
    return open_beneath(root_fd_.get(), path, flags, 0644, links);
  }

  fs::path base_;
  fs::path root_;
  UniqueFd root_fd_;
  Os table_{};
};

TEST_P(OpenBeneathTest, OpensInsideAndRefusesEveryWayOut) {
  const bool walk = GetParam();
  struct Case {
    std::string path;
    Links links;
    int error;  // 0: opens
  };
  // With Refuse, any link fails with ELOOP in both modes, and any ".." fails with EXDEV even when
  // it would land back inside root. With StayInside, openat2 opens the links that stay inside and
  // answers EXDEV for those leading out, while the walk answers ELOOP for every link. The empty
  // path opens root itself.
  const Case cases[] = {
      {"a/inner/file", Links::Refuse, 0},
      {"./a//inner/./file", Links::Refuse, 0},
      {"", Links::Refuse, 0},
      {"../root/a/inner/file", Links::Refuse, EXDEV},
      {"a/../a/inner/file", Links::Refuse, EXDEV},
      {"/etc/hostname", Links::Refuse, EXDEV},
      {std::string("a/..\0/x", 7), Links::Refuse, EINVAL},
      {"a/link_in/file", Links::Refuse, ELOOP},
      {"a/file_link", Links::Refuse, ELOOP},
      {"a/link_out/file", Links::Refuse, ELOOP},
      {"a/link_out/file", Links::StayInside, walk ? ELOOP : EXDEV},
      {"a/climb_out/file", Links::StayInside, walk ? ELOOP : EXDEV},
      {"a/link_in/file", Links::StayInside, walk ? ELOOP : 0},
      {"a/file_link", Links::StayInside, walk ? ELOOP : 0},
      {"a/missing", Links::Refuse, ENOENT},
  };
  for (const Case& c : cases) {
    auto fd = open(c.path, O_RDONLY, c.links);
    if (c.error == 0) {
      EXPECT_TRUE(fd) << c.path;
    } else {
      // ASSERT_FALSE stops the test before error() is read from a result that succeeded.
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error().raw_os_error(), c.error) << c.path << ": " << fd.error().display();
    }
  }
}

// A link as the last component is refused with ELOOP even though O_DIRECTORY asks for a directory.
TEST_P(OpenBeneathTest, ADirectoryLinkAtTheEndIsNamedAsALink) {
  auto fd = open("a/link_in", O_RDONLY | O_DIRECTORY, Links::Refuse);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().raw_os_error(), ELOOP) << fd.error().display();
}

// O_CREAT may create only a final component whose parent directories already exist, and only when
// that final name is not a link.
TEST_P(OpenBeneathTest, CreatesOnlyTheLastComponentAndNeverThroughALink) {
  auto created = open("a/inner/new", O_WRONLY | O_CREAT | O_EXCL, Links::Refuse);
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(root_ / "a" / "inner" / "new"));

  auto through_link = open("a/link_out/new", O_WRONLY | O_CREAT | O_EXCL, Links::Refuse);
  EXPECT_FALSE(through_link);
  auto missing_parent = open("a/nowhere/new", O_WRONLY | O_CREAT, Links::Refuse);
  EXPECT_FALSE(missing_parent);
  // This is a dangling link that points outside. If O_CREAT followed it, the file "planted" would
  // appear outside root.
  fs::create_symlink(base_ / "outside" / "planted", root_ / "a" / "dangling");
  auto dangling = open("a/dangling", O_WRONLY | O_CREAT, Links::Refuse);
  EXPECT_FALSE(dangling);
  // The refused create through link_out must leave nothing behind outside root either.
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
  EXPECT_FALSE(fs::exists(base_ / "outside" / "planted"));
}

// Each test runs once per mode, and the runs are named Openat2 and Walk after the parameter.
INSTANTIATE_TEST_SUITE_P(Kernel, OpenBeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace support::os
