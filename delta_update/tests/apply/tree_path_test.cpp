#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "delta_update/src/apply/tree_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

bool same_file(int fd, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const struct stat open = stat_of(fd);
  return open.st_dev == st.st_dev && open.st_ino == st.st_ino;
}

// The root stays open from one directory to the next and follows a new root
// path; directories below it are reached whether they exist or are made.
TEST(TreeRoot, KeepsTheRootOpenAndReachesDirectoriesBelowIt) {
  tests::support::TempDir dir;
  const fs::path root = dir / "new";
  TreeRoot tree;

  auto top = open_tree_dir(tree, root, {}, true);
  ASSERT_TRUE(top) << top.error().debug();
  EXPECT_TRUE(same_file(top->get(), root));

  const std::vector<std::string> parents = {"a", "b"};
  auto made = open_tree_dir(tree, root, parents, true);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(same_file(made->get(), root / "a" / "b"));
  auto again = open_tree_dir(tree, root, parents, false);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(same_file(again->get(), root / "a" / "b"));
  EXPECT_EQ(open_tree_dir(tree, root, {}, false)->get(), top->get());

  const fs::path other = dir / "other";
  fs::create_directory(other);
  auto moved = open_tree_dir(tree, other, {}, false);
  ASSERT_TRUE(moved) << moved.error().debug();
  EXPECT_TRUE(same_file(moved->get(), other));

  const std::vector<std::string> missing = {"x"};
  auto absent = open_tree_dir(tree, other, missing, false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().raw_os_error(), ENOENT);
}

// A link among the directories is refused with its own text, whether it is
// the first directory below the root or a deeper one.
TEST(TreeRoot, RefusesALinkedDirectoryByName) {
  tests::support::TempDir dir;
  const fs::path root = dir / "new";
  fs::create_directories(root / "a");
  fs::create_directories(dir / "outside" / "b");
  fs::create_directory_symlink(dir / "outside", root / "l");
  fs::create_directory_symlink(dir / "outside" / "b", root / "a" / "l");
  TreeRoot tree;
  for (const auto& parents :
       {std::vector<std::string>{"l", "b"}, std::vector<std::string>{"a", "l"}}) {
    for (bool create : {false, true}) {
      SCOPED_TRACE(parents.back() + (create ? " creating" : ""));
      auto opened = open_tree_dir(tree, root, parents, create);
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().display().find("refusing to follow the symbolic link"),
                std::string::npos)
          << opened.error().display();
    }
  }
}

}  // namespace
}  // namespace delta_update
