/*
 * Tests the helpers that walk a tree by directory names. A TreeHandle holds the root, given either
 * as a path to open or make, or as a borrowed descriptor. Each open_tree_dir call goes through
 * that handle and returns a descriptor for the directory reached through a list of names, making
 * missing ones when asked. The tests check that the walk refuses symbolic links, ".." and names
 * with NUL bytes. is_tree_component and tree_components are the name rules, and they are tested on
 * their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "delta_update/src/apply/tree_path.hpp"
#include "support/debug_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

namespace fs = std::filesystem;

// Reports a failed fstat as a non-fatal expectation and still returns the zeroed struct, so the
// caller's comparison simply fails.
struct stat stat_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

// Compares device and inode numbers, so it checks which file the descriptor refers to, whatever
// name was used to open it. A path that cannot be stat'd gives false.
bool same_file(int fd, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const struct stat open = stat_of(fd);
  return open.st_dev == st.st_dev && open.st_ino == st.st_ino;
}

// The root is opened (made) once; directories below it are reached whether
// they exist or are made.
TEST(TreeHandle, OpensTheRootOnceAndReachesDirectoriesBelowIt) {
  tests::support::TempDir dir;
  const fs::path root = dir / "new";
  // No borrowed descriptor is passed (-1), and "new" does not exist yet, so the first
  // open_tree_dir call has to make the root.
  TreeHandle tree(root, -1, true);

  // An empty list of names opens the root itself.
  auto top = open_tree_dir(tree, {}, true);
  ASSERT_TRUE(top) << top.error().debug();
  EXPECT_TRUE(same_file(top->get(), root));

  const std::vector<std::string> parents = {"a", "b"};
  auto made = open_tree_dir(tree, parents, true);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(same_file(made->get(), root / "a" / "b"));
  // Without create, the walk finds the directories that the previous call made.
  auto again = open_tree_dir(tree, parents, false);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(same_file(again->get(), root / "a" / "b"));
  // Asking for the root again gives back the same descriptor number, so the handle keeps the root
  // open and does not reopen it.
  EXPECT_EQ(open_tree_dir(tree, {}, false)->get(), top->get());

  const std::vector<std::string> missing = {"x"};
  // Without create, a missing directory is not made, and the OS error comes back unchanged.
  auto absent = open_tree_dir(tree, missing, false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().raw_os_error(), ENOENT);
}

// A borrowed directory is used as it is; the path only names it.
TEST(TreeHandle, UsesABorrowedDirectory) {
  tests::support::TempDir dir;
  fs::create_directories(dir / "real" / "a");
  auto real = support::os::open_at(AT_FDCWD, (dir / "real").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(real);
  // The handle's path names a directory that does not exist, while the walk starts from the
  // descriptor of "real".
  TreeHandle tree(dir / "named", real->get(), true);
  EXPECT_EQ(tree.path(), dir / "named");
  const std::vector<std::string> parents = {"a"};
  auto below = open_tree_dir(tree, parents, false);
  ASSERT_TRUE(below) << below.error().debug();
  EXPECT_TRUE(same_file(below->get(), dir / "real" / "a"));
  // The named path is never made, even though the handle was built with true.
  EXPECT_FALSE(fs::exists(dir / "named"));
}

// A link among the directories is refused with its own text, whether it is
// the first directory below the root or a deeper one.
TEST(TreeHandle, RefusesALinkedDirectoryByName) {
  tests::support::TempDir dir;
  const fs::path root = dir / "new";
  fs::create_directories(root / "a");
  fs::create_directories(dir / "outside" / "b");
  // One link sits directly below the root and one sits a level deeper, and both lead outside it.
  fs::create_directory_symlink(dir / "outside", root / "l");
  fs::create_directory_symlink(dir / "outside" / "b", root / "a" / "l");
  TreeHandle tree(root, -1, false);
  for (const auto& parents :
       {std::vector<std::string>{"l", "b"}, std::vector<std::string>{"a", "l"}}) {
    // Each link is tried with create both off and on, so that neither way follows it.
    for (bool create : {false, true}) {
      SCOPED_TRACE(parents.back() + (create ? " creating" : ""));
      auto opened = open_tree_dir(tree, parents, create);
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().display().find("refusing to follow the symbolic link"),
                std::string::npos)
          << opened.error().display();
    }
  }
}

// Whatever reaches the walk, ".." and names that the kernel would cut at a
// NUL byte are never followed.
TEST(TreeHandle, TheWalkNeverClimbsOut) {
  tests::support::TempDir dir;
  // The root sits two levels below the temporary directory, so one or two ".." steps would land in
  // places that are checked at the end.
  const fs::path root = dir / "tree" / "new";
  fs::create_directories(root);
  TreeHandle tree(root, -1, false);
  // The two names that are three bytes long hold a NUL byte, so a C string passed to the kernel
  // would end at it, leaving ".." and "a".
  for (const std::string& name :
       {std::string(".."), std::string("..\0", 3), std::string("a\0b", 3)}) {
    for (bool create : {false, true}) {
      // If the first name were followed, "planted" would be made beside or above the root.
      const std::vector<std::string> parents = {name, "planted"};
      auto opened = open_tree_dir(tree, parents, create);
      EXPECT_FALSE(opened) << support::debug_str(name);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "tree" / "planted"));
  EXPECT_FALSE(fs::exists(dir / "planted"));
}

// A plain component is a non-empty name other than "." and "..", with no '/' and no NUL byte.
// Leading dots and spaces are allowed.
TEST(TreePath, ComponentRule) {
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"a", true},
      {".a", true},
      {"...", true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("..\0", 3), false},
      {std::string("\0", 1), false},
      {std::string("a\0", 2), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_tree_component(c.name), c.plain) << support::debug_str(c.name);
}

// Splitting on '/' drops empty and "." parts. An absolute path, any ".." part or any NUL byte
// rejects the whole path, and an empty path gives an empty list, which means the root.
TEST(TreePath, ComponentsOfAPath) {
  using Parts = std::optional<std::vector<std::string>>;
  const struct {
    std::string path;
    Parts parts;
  } cases[] = {
      {"a/b", Parts({"a", "b"})},
      // Empty and "." components are dropped.
      {"a//b/./c/", Parts({"a", "b", "c"})},
      {"", Parts(std::vector<std::string>{})},
      {"/a", std::nullopt},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {std::string("..\0/x", 5), std::nullopt},
      {std::string("a/b\0c", 5), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tree_components(c.path), c.parts) << support::debug_str(c.path);
}

}  // namespace
}  // namespace delta_update
