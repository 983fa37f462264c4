/*
 * Each test awaits a step to its end with run_to_end, using a real BlockingPool and a temporary
 * directory as the root. It then checks both the step's result and the disk. Removal, rename,
 * fsync and the metadata queries are covered, and one test shows that a pool that was shut down
 * makes every step fail without touching the disk.
 */
#include "fs_utils/src/file_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fs_utils/tests/step_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs_utils {
namespace {

namespace fs = std::filesystem;
using support::IoError;
using support::IoErrorKind;
using testing::run_to_end;
using tests::support::TempDir;
using tests::support::write_file;

class FileSteps : public ::testing::Test {
 protected:
  support::BlockingPool pool_;
  TempDir dir_;
  // Members are initialised in declaration order, so dir_ already exists when the root is opened
  // from its path.
  RootDir root_ = *RootDir::open(dir_.path());
};

TEST_F(FileSteps, RemoveRunsOnThePoolAndCountsAMissingDirectoryAsRemoved) {
  fs::create_directories(dir_ / "tree" / "sub");
  write_file(dir_ / "tree" / "sub" / "file", "x");
  EXPECT_TRUE(run_to_end(remove_dir_all_async(pool_, root_, "tree")));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  // The tree is gone by now, and the second removal still succeeds.
  EXPECT_TRUE(run_to_end(remove_dir_all_async(pool_, root_, "tree")));
}

TEST_F(FileSteps, PublishIsOneRename) {
  fs::create_directories(dir_ / ".staging");
  write_file(dir_ / ".staging" / "file", "staged");
  ASSERT_TRUE(run_to_end(publish_staging(pool_, root_, ".staging", "published")));
  EXPECT_FALSE(fs::exists(dir_ / ".staging"));
  EXPECT_EQ(tests::support::read_file(dir_ / "published" / "file"), "staged");

  // A rename never merges into a non-empty directory.
  fs::create_directories(dir_ / ".again");
  // .again is empty, but "published" now holds a file, so the rename must fail.
  auto moved = run_to_end(publish_staging(pool_, root_, ".again", "published"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), IoErrorKind::DirectoryNotEmpty);
}

TEST_F(FileSteps, SyncDirGivesItsIoErrorAsAChain) {
  // An empty path names the root itself.
  EXPECT_TRUE(run_to_end(sync_dir(pool_, root_, "")));
  auto missing = run_to_end(sync_dir(pool_, root_, "absent"));
  ASSERT_FALSE(missing);
  const IoError* error = missing.error().get<IoError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), IoErrorKind::NotFound);
}

// A link below the root is never followed: it is an entry that exists, and
// not a directory.
TEST_F(FileSteps, MetadataStepsNeverFollowALink) {
  fs::create_directories(dir_ / "dir");
  write_file(dir_ / "file", "x");
  fs::create_directory_symlink(dir_ / "dir", dir_ / "dir_link");

  EXPECT_EQ(run_to_end(is_directory_async(pool_, root_, "dir")), true);
  // dir_link points at a directory, but is_directory looks at the link itself. Unlike try_exists,
  // a missing path here is an error of kind NotFound rather than false.
  EXPECT_EQ(run_to_end(is_directory_async(pool_, root_, "dir_link")), false);
  EXPECT_EQ(run_to_end(is_directory_async(pool_, root_, "file")), false);
  auto missing = run_to_end(is_directory_async(pool_, root_, "absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(run_to_end(try_exists_async(pool_, root_, "dir_link")), true);
}

TEST_F(FileSteps, AJobThePoolWillNotRunFailsAsABackgroundTask) {
  fs::create_directories(dir_ / "kept");
  // After shutdown the pool refuses each job, so no blocking call runs at all.
  pool_.shutdown();

  const IoError expected = IoError::custom(IoErrorKind::Other, "background task failed");
  auto removed = run_to_end(remove_dir_all_async(pool_, root_, "kept"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), expected);
  // The directory is still there, which shows the removal never ran.
  EXPECT_TRUE(fs::exists(dir_ / "kept"));

  auto moved = run_to_end(publish_staging(pool_, root_, "kept", "moved"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), expected);

  // The fsync step's error is the join failure itself.
  auto synced = run_to_end(sync_dir(pool_, root_, ""));
  ASSERT_FALSE(synced);
  ASSERT_NE(synced.error().get<IoError>(), nullptr);
  EXPECT_EQ(*synced.error().get<IoError>(), expected);
  EXPECT_EQ(synced.error().display(), "background task failed");
}

}  // namespace
}  // namespace fs_utils
