/*
 * The blocking calls run directly on the test thread against a root with a sibling "outside"
 * directory. Trees are built with std::filesystem, including links that point out of the root.
 * Each test checks the call's result and that nothing outside the root changed. root() opens a
 * fresh RootDir on each call, and a failed open is recorded as a test failure.
 */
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

// A root below a scratch directory, so that what lies beside the root
// stands for everything outside it.
class RootSteps : public ::testing::Test {
 protected:
  // The root directory must exist before root() opens it.
  void SetUp() override { fs::create_directories(root_path_); }
  RootDir root() const {
    auto opened = RootDir::open(root_path_);
    EXPECT_TRUE(opened);
    return *opened;
  }

  TempDir dir_;
  fs::path root_path_ = dir_ / "root";
  fs::path outside_ = dir_ / "outside";
};

TEST_F(RootSteps, RemovesANestedTreeWithoutFollowingLinks) {
  fs::create_directories(outside_ / "kept");
  write_file(outside_ / "kept" / "file", "keep me");

  const fs::path tree = root_path_ / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  write_file(tree / "top", "x");
  write_file(tree / "a" / "b" / "c" / "deep", "y");
  // A directory link out of the root, a file link and a dangling link. Removal must unlink each
  // link itself and never reach its target.
  fs::create_directory_symlink(outside_, tree / "a" / "dir_link");
  fs::create_symlink(outside_ / "kept" / "file", tree / "file_link");
  fs::create_symlink(dir_ / "nowhere", tree / "a" / "b" / "dangling");
  fs::create_directories(tree / "empty");

  ASSERT_TRUE(remove_dir_all(root(), "tree"));
  // symlink_status is used because exists on a path follows a link, so a leftover link would go
  // unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(tests::support::read_file(outside_ / "kept" / "file"), "keep me");
}

TEST_F(RootSteps, AMissingPathCountsAsRemoved) {
  EXPECT_TRUE(remove_dir_all(root(), "absent"));
  // A missing parent also counts as removed, not as an error.
  EXPECT_TRUE(remove_dir_all(root(), "absent/deeper"));
}

TEST_F(RootSteps, ALinkAtThePathIsRemovedItself) {
  fs::create_directories(outside_ / "inside");
  fs::create_directory_symlink(outside_, root_path_ / "link");

  // The link is unlinked; the directory it pointed to keeps its contents.
  ASSERT_TRUE(remove_dir_all(root(), "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_path_ / "link")));
  EXPECT_TRUE(fs::is_directory(outside_ / "inside"));
}

// "modules" a link out of the root: nothing behind it is touched, and the
// error names the path.
TEST_F(RootSteps, ALinkOnTheWayIsRefusedByEveryStep) {
  fs::create_directories(outside_ / "mod-1" / "mod");
  write_file(outside_ / "mod-1" / "mod" / "file", "keep");
  fs::create_directories(root_path_ / "app-1.0.0");
  fs::create_directory_symlink(outside_, root_path_ / "app-1.0.0" / "modules");
  const RootDir r = root();
  const std::string path = "app-1.0.0/modules/mod-1";

  // "modules" is a link, so the walk meets ELOOP, which has kind FilesystemLoop. RootDir::at then
  // rewrites the message to hold root_path_ joined with the path.
  auto removed = remove_dir_all(r, path);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), support::IoErrorKind::FilesystemLoop);
  EXPECT_NE(removed.error().display().find((root_path_ / path).string()), std::string::npos)
      << removed.error().display();
  // Each call must fail rather than go through the link; for try_exists that is an error, not an
  // answer.
  EXPECT_FALSE(try_exists(r, path + "/mod"));
  EXPECT_FALSE(is_directory(r, path));
  EXPECT_FALSE(create_dir_all(r, path + "/mod"));
  EXPECT_FALSE(create_empty_file_synced(r, path + "/marker"));
  EXPECT_FALSE(remove_file(r, path + "/mod/file"));
  EXPECT_FALSE(rename_path(r, path, "moved"));
  EXPECT_FALSE(fsync_path(r, path));
  EXPECT_FALSE(sync_filesystem(r, path));
  EXPECT_EQ(tests::support::read_file(outside_ / "mod-1" / "mod" / "file"), "keep");
  // The marker was not created behind the link.
  EXPECT_FALSE(fs::exists(outside_ / "marker"));
}

TEST_F(RootSteps, ARegularFileIsNotADirectory) {
  write_file(root_path_ / "file", "x");
  auto removed = remove_dir_all(root(), "file");
  ASSERT_FALSE(removed);
  // The regular file is left in place.
  EXPECT_EQ(removed.error().kind(), support::IoErrorKind::NotADirectory);
  EXPECT_TRUE(fs::exists(root_path_ / "file"));
}

TEST_F(RootSteps, ExistenceTestTellsMissingFromUnknowable) {
  write_file(root_path_ / "file", "x");
  fs::create_symlink(dir_ / "nowhere", root_path_ / "dangling");

  EXPECT_EQ(try_exists(root(), "file"), true);
  EXPECT_EQ(try_exists(root(), "absent"), false);
  // The link itself is the entry that exists, though its target does not.
  EXPECT_EQ(try_exists(root(), "dangling"), true);
  // A component that is a file makes the answer unknowable, so the result is an error, not false.
  auto below_file = try_exists(root(), "file/child");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().kind(), support::IoErrorKind::NotADirectory);
}

TEST_F(RootSteps, MarkerFileIsEmptyTruncatedAndNeverWrittenThroughALink) {
  write_file(root_path_ / "marker", "old contents");
  ASSERT_TRUE(create_empty_file_synced(root(), "marker"));
  EXPECT_EQ(fs::file_size(root_path_ / "marker"), 0u);

  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(create_empty_file_synced(root(), "fresh"));
  struct stat st;
  ASSERT_EQ(::stat((root_path_ / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  write_file(dir_ / "victim", "data");
  fs::create_symlink(dir_ / "victim", root_path_ / "link");
  // The link is refused, so the file it names is neither truncated nor replaced.
  EXPECT_FALSE(create_empty_file_synced(root(), "link"));
  EXPECT_EQ(tests::support::read_file(dir_ / "victim"), "data");
}

// The root's own path may be a link, followed once when it is opened.
TEST_F(RootSteps, TheRootItselfMayBeReachedThroughALink) {
  // The root is opened through a link. resolved_path then reports the kernel's path without any
  // link, which matches canonical(root_path_) even when the temporary directory itself sits behind
  // a link.
  fs::create_directory_symlink(root_path_, dir_ / "root-link");
  auto through_link = RootDir::open(dir_ / "root-link");
  ASSERT_TRUE(through_link);
  ASSERT_TRUE(create_dir_all(*through_link, "a/b"));
  EXPECT_TRUE(fs::is_directory(root_path_ / "a" / "b"));
  auto resolved = through_link->resolved_path();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, fs::canonical(root_path_));
}

}  // namespace
}  // namespace fs_utils
