/*
 * Tests the terminal log helpers, which write each message as one ASCII line to the given error
 * stream and append it to bootstrap.log under a root directory they create when needed. The file
 * cases show that writing the log is best effort: an uncreatable or read-only root, or a symlink
 * or FIFO planted where the log goes, still leaves the stream line intact and the planted file
 * untouched.
 */
#include "src/terminal_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/tests/captured_stream.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater_bootstrap {
namespace {

namespace fs = std::filesystem;

using ::tests::support::read_file;
using ::tests::support::write_file;

class TerminalLogTest : public ::testing::Test {
 protected:
  ::tests::support::TempDir dir_;
  tests::CapturedStream err_;
};

TEST_F(TerminalLogTest, InstallFailureIsOneAsciiLineOnStandardError) {
  print_install_failure("disk \u2014 full: caf\u00e9", err_.get());
  EXPECT_EQ(err_.text(), "Installation failed: disk - full: caf\\u{e9}\n");
}

TEST_F(TerminalLogTest, FirstLineCreatesRootAndLaterLinesAppend) {
  // Two missing levels above root show that directories are created recursively.
  const fs::path root = dir_.path() / "a" / "b" / "root";
  log_line(root.string(), "first \u2026", err_.get());
  log_line(root.string(), "second", err_.get());
  EXPECT_EQ(err_.text(), "first ...\nsecond\n");
  EXPECT_EQ(read_file(root / "bootstrap.log"), "first ...\nsecond\n");
}

TEST_F(TerminalLogTest, NewDirectoriesAndLogFollowTheCreationMask) {
  const fs::path root = dir_.path() / "root";
  // The process-wide mask is restored right after the call so later tests are unaffected. With
  // mask 027 the expected modes are 0750 and 0640.
  const mode_t old_mask = ::umask(027);
  log_line(root.string(), "x", err_.get());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((root / "bootstrap.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TerminalLogTest, LineBreaksBecomeOneBlankEach) {
  log_line(dir_.path().string(), "one\r\ntwo\nthree\r", err_.get());
  // "\r\n" gives two blanks, not one, because each break character is replaced on its own.
  EXPECT_EQ(err_.text(), "one  two three \n");
  EXPECT_EQ(read_file(dir_.path() / "bootstrap.log"), "one  two three \n");
}

TEST_F(TerminalLogTest, RootThatCannotBeCreatedStillGetsStandardError) {
  write_file(dir_.path() / "file", "not a directory");
  const fs::path root = dir_.path() / "file" / "root";
  log_line(root.string(), "still shown", err_.get());
  EXPECT_EQ(err_.text(), "still shown\n");
  // A regular file blocks the root path and must stay unchanged after the failed creation.
  EXPECT_EQ(read_file(dir_.path() / "file"), "not a directory");
}

TEST_F(TerminalLogTest, ReadOnlyRootLeavesLogOut) {
  // Root ignores permission bits, so the read-only directory would not stop the write.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  log_line(dir_.path().string(), "still shown", err_.get());
  const bool logged = fs::exists(dir_.path() / "bootstrap.log");
  // Write permission is restored before the expectations so the temporary directory can still be
  // removed.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(err_.text(), "still shown\n");
  EXPECT_FALSE(logged);
}

TEST_F(TerminalLogTest, PlantedSymlinkIsNotFollowed) {
  const fs::path target = dir_.path() / "elsewhere";
  write_file(target, "keep");
  const fs::path dangling = dir_.path() / "missing";
  const fs::path root_a = dir_.path() / "a";
  const fs::path root_b = dir_.path() / "b";
  fs::create_directories(root_a);
  fs::create_directories(root_b);
  // A symlink to an existing file and a dangling one stand where the log would go; neither target
  // may be written or created.
  fs::create_symlink(target, root_a / "bootstrap.log");
  fs::create_symlink(dangling, root_b / "bootstrap.log");

  log_line(root_a.string(), "redirected?", err_.get());
  log_line(root_b.string(), "created?", err_.get());

  EXPECT_EQ(err_.text(), "redirected?\ncreated?\n");
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(fs::exists(dangling));
  EXPECT_TRUE(fs::is_symlink(root_a / "bootstrap.log"));
}

TEST_F(TerminalLogTest, PlantedFifoDoesNotBlock) {
  // Opening a FIFO for writing without a reader would wait, so returning from log_line shows the
  // log open does not block.
  ASSERT_EQ(::mkfifo((dir_.path() / "bootstrap.log").c_str(), 0600), 0);
  log_line(dir_.path().string(), "not stuck", err_.get());
  EXPECT_EQ(err_.text(), "not stuck\n");
}

TEST_F(TerminalLogTest, BringUpDiagnostics) {
  log_window_unavailable(dir_.path().string(), "no display", err_.get());
  log_backend_unavailable(dir_.path().string(), DisplayBackend::Wayland, "libwayland-client.so.0",
                          err_.get());
  log_backend_unavailable(dir_.path().string(), DisplayBackend::X11, "x", err_.get());
  // Each diagnostic goes to both the stream and the same log file, in call order.
  const std::string expected =
      "Setup window unavailable: no display; continuing in terminal mode.\n"
      "Wayland setup unavailable: libwayland-client.so.0; trying X11.\n"
      "X11 setup unavailable: x; trying X11.\n";
  EXPECT_EQ(err_.text(), expected);
  EXPECT_EQ(read_file(dir_.path() / "bootstrap.log"), expected);
}

}  // namespace
}  // namespace updater_bootstrap
