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
};

TEST_F(FileSteps, RemoveRunsOnThePoolAndCountsAMissingDirectoryAsRemoved) {
  fs::create_directories(dir_ / "tree" / "sub");
  write_file(dir_ / "tree" / "sub" / "file", "x");
  EXPECT_TRUE(run_to_end(remove_dir_all_async(pool_, dir_ / "tree")));
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_TRUE(run_to_end(remove_dir_all_async(pool_, dir_ / "tree")));
}

TEST_F(FileSteps, PublishIsOneRename) {
  fs::create_directories(dir_ / ".staging");
  write_file(dir_ / ".staging" / "file", "staged");
  ASSERT_TRUE(run_to_end(publish_staging(pool_, dir_ / ".staging", dir_ / "published")));
  EXPECT_FALSE(fs::exists(dir_ / ".staging"));
  EXPECT_EQ(tests::support::read_file(dir_ / "published" / "file"), "staged");

  // A rename never merges into a non-empty directory.
  fs::create_directories(dir_ / ".again");
  auto moved = run_to_end(publish_staging(pool_, dir_ / ".again", dir_ / "published"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), IoErrorKind::DirectoryNotEmpty);
}

TEST_F(FileSteps, SyncDirGivesItsIoErrorAsAChain) {
  EXPECT_TRUE(run_to_end(sync_dir(pool_, dir_.path())));
  auto missing = run_to_end(sync_dir(pool_, dir_ / "absent"));
  ASSERT_FALSE(missing);
  const IoError* error = missing.error().get<IoError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), IoErrorKind::NotFound);
}

TEST_F(FileSteps, MetadataStepsFollowLinks) {
  fs::create_directories(dir_ / "dir");
  write_file(dir_ / "file", "x");
  fs::create_directory_symlink(dir_ / "dir", dir_ / "dir_link");

  EXPECT_EQ(run_to_end(is_directory_async(pool_, dir_ / "dir_link")), true);
  EXPECT_EQ(run_to_end(is_directory_async(pool_, dir_ / "file")), false);
  auto missing = run_to_end(is_directory_async(pool_, dir_ / "absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(run_to_end(try_exists_async(pool_, dir_ / "dir_link")), true);
}

TEST_F(FileSteps, AJobThePoolWillNotRunFailsAsABackgroundTask) {
  fs::create_directories(dir_ / "kept");
  pool_.shutdown();

  const IoError expected = IoError::custom(IoErrorKind::Other, "background task failed");
  auto removed = run_to_end(remove_dir_all_async(pool_, dir_ / "kept"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), expected);
  EXPECT_TRUE(fs::exists(dir_ / "kept"));

  auto moved = run_to_end(publish_staging(pool_, dir_ / "kept", dir_ / "moved"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), expected);

  // The fsync step's error is the join failure itself.
  auto synced = run_to_end(sync_dir(pool_, dir_.path()));
  ASSERT_FALSE(synced);
  ASSERT_NE(synced.error().get<IoError>(), nullptr);
  EXPECT_EQ(*synced.error().get<IoError>(), expected);
  EXPECT_EQ(synced.error().display(), "background task failed");
}

}  // namespace
}  // namespace fs_utils
