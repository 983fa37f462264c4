#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fs_utils/src/blocking_ops.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs_utils {
namespace {

namespace fs = std::filesystem;
using tests::support::TempDir;
using tests::support::write_file;

TEST(RemoveDirAll, RemovesANestedTreeWithoutFollowingLinks) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "kept");
  write_file(outside / "kept" / "file", "keep me");

  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  write_file(tree / "top", "x");
  write_file(tree / "a" / "b" / "c" / "deep", "y");
  fs::create_directory_symlink(outside, tree / "a" / "dir_link");
  fs::create_symlink(outside / "kept" / "file", tree / "file_link");
  fs::create_symlink(dir / "nowhere", tree / "a" / "b" / "dangling");
  fs::create_directories(tree / "empty");

  ASSERT_TRUE(remove_dir_all(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(tests::support::read_file(outside / "kept" / "file"), "keep me");
}

TEST(RemoveDirAll, AMissingPathCountsAsRemoved) {
  TempDir dir;
  EXPECT_TRUE(remove_dir_all(dir / "absent"));
  EXPECT_TRUE(remove_dir_all(dir / "absent" / "deeper"));
}

TEST(RemoveDirAll, ALinkAtThePathIsRemovedItself) {
  TempDir dir;
  fs::create_directories(dir / "target" / "inside");
  fs::create_directory_symlink(dir / "target", dir / "link");

  ASSERT_TRUE(remove_dir_all(dir / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
}

TEST(RemoveDirAll, ARegularFileIsNotADirectory) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto removed = remove_dir_all(dir / "file");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), support::IoErrorKind::NotADirectory);
  EXPECT_TRUE(fs::exists(dir / "file"));
}

TEST(BlockingOps, ExistenceTestTellsMissingFromUnknowable) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  EXPECT_EQ(try_exists(dir / "file"), true);
  EXPECT_EQ(try_exists(dir / "absent"), false);
  EXPECT_EQ(try_exists(dir / "dangling"), false);
  auto below_file = try_exists(dir / "file" / "child");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().kind(), support::IoErrorKind::NotADirectory);
}

TEST(BlockingOps, MarkerFileIsEmptyTruncatedAndNeverWrittenThroughALink) {
  TempDir dir;
  write_file(dir / "marker", "old contents");
  ASSERT_TRUE(create_empty_file_synced(dir / "marker"));
  EXPECT_EQ(fs::file_size(dir / "marker"), 0u);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(create_empty_file_synced(dir / "fresh"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  write_file(dir / "victim", "data");
  fs::create_symlink(dir / "victim", dir / "link");
  EXPECT_FALSE(create_empty_file_synced(dir / "link"));
  EXPECT_EQ(tests::support::read_file(dir / "victim"), "data");
}

}  // namespace
}  // namespace fs_utils
