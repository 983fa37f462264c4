// Existing entries: the old file is checked, then copied into the new tree.

#include <sys/stat.h>

#include "delta_update/tests/apply/deferred_fixture.hpp"
#include "support/debug_text.hpp"
#include "tests/support/planted_fifo.hpp"

namespace delta_update::testing {
namespace {

using tests::support::read_file;
using tests::support::write_file;

// Runs Existing entries through the deferred step from DeferredTest.
class DeferredExistingTest : public DeferredTest {};

// Uses lstat so a symlink is reported as itself, and keeps the permission and special bits by
// masking with 07777.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(DeferredExistingTest, CopiesIntoNewParentsKeepingPermissionBits) {
  put_old("bin/sub/tool", "tool bytes");
  // The parent directories in the new tree do not exist yet, so the copy must create them.
  ASSERT_EQ(::chmod((old_dir / "bin/sub/tool").c_str(), 0751), 0);

  ASSERT_TRUE(run_one("bin/sub/tool", existing("tool bytes")));

  EXPECT_EQ(read_file(new_dir / "bin/sub/tool"), "tool bytes");
  // The old mode 0751 is kept exactly.
  EXPECT_EQ(mode_of(new_dir / "bin/sub/tool"), 0751u);
}

// An old file with set-user-ID, set-group-ID or sticky bits (left by an
// earlier version of the program) passes none of them on.
TEST_F(DeferredExistingTest, CopyDropsTheSpecialModeBits) {
  put_old("bin/tool", "tool bytes");
  // 07751 sets all three special bits on top of 0751.
  ASSERT_EQ(::chmod((old_dir / "bin/tool").c_str(), 07751), 0);

  ASSERT_TRUE(run_one("bin/tool", existing("tool bytes")));

  EXPECT_EQ(mode_of(new_dir / "bin/tool"), 0751u);
}

TEST_F(DeferredExistingTest, ReplacesWhatTheTargetHeld) {
  put_old("a", "short");
  // The target is longer than the source, so the copy must truncate it and not just overwrite from
  // the start.
  write_file(new_dir / "a", "a much longer earlier attempt");

  ASSERT_TRUE(run_one("a", existing("short")));
  EXPECT_EQ(read_file(new_dir / "a"), "short");
}

TEST_F(DeferredExistingTest, LargeFileArrivesWhole) {
  // A little over 3 MiB with a pattern that shifts every 4096 bytes, so a dropped or repeated
  // block would show in the comparison.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4096);
  put_old("lib/big.so", big);

  ASSERT_TRUE(run_one("lib/big.so", existing(big)));
  EXPECT_EQ(read_file(new_dir / "lib/big.so"), big);
}

TEST_F(DeferredExistingTest, FollowsALinkToARegularOldFileInsideTheTree) {
  put_old("lib/real", "linked bytes");
  // One link names a file and one names a directory; both stay inside the old tree.
  fs::create_symlink("real", old_dir / "lib/alias");
  fs::create_directory_symlink("lib", old_dir / "libs");

  for (const char* key : {"lib/alias", "libs/real"}) {
    ASSERT_TRUE(run_one(key, existing("linked bytes"))) << key;
    // The copy is a regular file holding the linked bytes, not a copy of the link.
    EXPECT_FALSE(fs::is_symlink(new_dir / key));
    EXPECT_EQ(read_file(new_dir / key), "linked bytes");
  }
}

// A link out of the old tree, absolute (even one that names a file of the
// tree by its absolute path) or climbing, is never read.
TEST_F(DeferredExistingTest, ALinkOutOfTheOldTreeIsNotRead) {
  tests::support::TempDir outside;
  tests::support::write_file(outside / "secret", "secret");
  put_old("real", "secret");
  // Absolute even though it names a file inside the tree; it is refused like the others.
  fs::create_symlink(old_dir / "real", old_dir / "absolute");
  fs::create_symlink(outside / "secret", old_dir / "outside");
  // Climbs out of the old tree through "..", relative to the tree's parent.
  fs::create_symlink("../" + outside.path().filename().string() + "/secret", old_dir / "climbing");
  fs::create_directory_symlink(outside.path(), old_dir / "shared");
  for (const char* key : {"absolute", "outside", "climbing", "shared/secret"}) {
    SCOPED_TRACE(key);
    auto result = run_one(key, existing("secret"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DeltaError::invalid_format(invalid_format::kManifestPathEscapesTree));
    EXPECT_FALSE(fs::exists(new_dir / key));
  }
}

TEST_F(DeferredExistingTest, HashMismatchNamesTheOldFileAndWritesNothing) {
  put_old("etc/conf", "actual");
  const ManifestEntry entry = existing("expected");

  auto result = run_one("etc/conf", entry);

  ASSERT_FALSE(result);
  // The old path is quoted with debug_path, so the message names the old file and not the target.
  const std::string expected_text = "expected hash '" + hash_of("expected").text + "' for '" +
                                    support::debug_path((old_dir / "etc/conf").native()) +
                                    "', actually '" + hash_of("actual").text + "'";
  EXPECT_EQ(result.error(), DeltaError::patch_failed(expected_text));
  EXPECT_FALSE(fs::exists(new_dir / "etc/conf"));
}

TEST_F(DeferredExistingTest, OldPathThatIsADirectoryIsIo) {
  // A directory at the old path fails with an Io error, and no directory is made in the new tree.
  fs::create_directories(old_dir / "dir");

  auto result = run_one("dir", existing(""));

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<DeltaError::Io>()) << result.error().debug();
  EXPECT_FALSE(fs::exists(new_dir / "dir"));
}

// A FIFO is not read: the hash check refuses it before anything could wait
// on it (a device outside the tree is not even reached).
TEST_F(DeferredExistingTest, SourceThatIsNotARegularFileIsRefusedUnread) {
  tests::support::PlantedFifo fifo(old_dir / "pipe");

  for (const char* key : {"pipe"}) {
    SCOPED_TRACE(key);
    auto result = run_one(key, existing(""));

    ASSERT_FALSE(result);
    // The expected text is the debug form of an Io error of kind InvalidInput.
    EXPECT_EQ(result.error().display(),
              "Io(Custom { kind: InvalidInput, error: \"not a regular file\" })");
    EXPECT_FALSE(fs::exists(new_dir / key));
  }
  // The FIFO was never opened for reading, so the check happens before any read.
  EXPECT_FALSE(fifo.released_a_reader());
}

TEST_F(DeferredExistingTest, KeysThatLeaveTheTreeAreRefused) {
  put_old("inside", "x");
  // "a/.." resolves to the tree root itself, which is refused like the keys that climb out.
  for (std::string key : {"/etc/passwd", "../outside", "a/../../outside", "a/.."}) {
    SCOPED_TRACE(key);
    auto result = run_one(key, existing("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DeltaError::invalid_format(invalid_format::kManifestPathEscapesTree));
  }
  // tmp holds both trees, so "outside" would appear there if a climbing key were followed.
  EXPECT_FALSE(fs::exists(tmp / "outside"));
}

TEST_F(DeferredExistingTest, NeverWritesThroughALinkInTheNewTree) {
  put_old("lib/x", "x");
  fs::create_directories(tmp / "elsewhere");
  // The new tree's "lib" is a symlink to a directory outside it, and "direct" is a symlink to a
  // file there.
  fs::create_directory_symlink(tmp / "elsewhere", new_dir / "lib");
  put_old("direct", "y");
  fs::create_symlink(tmp / "elsewhere" / "direct", new_dir / "direct");

  auto through_dir = run_one("lib/x", existing("x"));
  auto onto_link = run_one("direct", existing("y"));

  ASSERT_FALSE(through_dir);
  EXPECT_TRUE(through_dir.error().is<DeltaError::Io>()) << through_dir.error().debug();
  ASSERT_FALSE(onto_link);
  EXPECT_TRUE(onto_link.error().is<DeltaError::Io>()) << onto_link.error().debug();
  // Both runs fail with Io errors, and nothing reached the outside directory.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

}  // namespace
}  // namespace delta_update::testing
