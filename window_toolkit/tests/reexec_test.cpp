/*
 * Runs a helper child that calls reexec_for_x11_retry and then checks its output. In its
 * re-executed image the child prints its arguments and the marker variable, and writes a line to a
 * descriptor it was given. The cases cover an ordinary re-execution, one where the program's file
 * was removed or replaced beforehand, and one where re-execution is refused.
 */
#include "window_toolkit/src/reexec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace window_toolkit {
namespace {

TEST(Reexec, KeepsArgumentsStreamsAndDescriptorsAndSetsTheVariableOnce) {
  int fds[2];
  // The write end's number is passed to the child as its first argument. The re-executed image
  // writes "fd <n>" to it, which proves the descriptor survived exec.
  ASSERT_EQ(::pipe(fds), 0);  // inherited on purpose
  tests::support::ChildOptions options;
  // An earlier value is replaced, not duplicated.
  options.extra_env = {{"QUILLAR_BOOTSTRAP_X11_RETRY", "0"}};
  // The arguments include one with a space and one that is empty. The expected output shows both
  // reach the new image unchanged, as argv[2] and argv[3].
  const std::string fd = std::to_string(fds[1]);
  auto outcome = tests::support::run_child(TOOLKIT_REEXEC_CHILD, {fd, "two words", ""}, options);
  ::close(fds[1]);
  char buffer[64] = {};
  const ssize_t got = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);

  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  // A variable count of 1 with value 1 means the earlier "0" was overwritten rather than added as
  // a second entry.
  EXPECT_EQ(outcome.out, "arg 0=" TOOLKIT_REEXEC_CHILD "\narg 1=" + fd +
                             "\narg 2=two words\narg 3=\n"
                             "variable QUILLAR_BOOTSTRAP_X11_RETRY=1\nvariable count 1\n");
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer), "fd " + fd + "\n");
}

// The program's file removed or replaced while it runs (an update of the
// installed program): the re-execution still runs the same program.
TEST(Reexec, RunsTheSameProgramWhenItsPathNoLongerNamesIt) {
  // delete-self unlinks the running file and replace-self renames a shell script over it. arg 0 is
  // the copy's path and no "replaced" line appears, so the same image ran again rather than
  // whatever the path now names.
  for (const char* mode : {"delete-self", "replace-self"}) {
    tests::support::TempDir dir;
    const auto copy = dir / "reexec_child";
    std::filesystem::copy_file(TOOLKIT_REEXEC_CHILD, copy);
    auto outcome = tests::support::run_child(copy.string(), {mode});
    EXPECT_EQ(outcome.status, 0) << mode << ": " << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "arg 0=" + copy.string() + "\narg 1=" + mode +
                               "\nvariable QUILLAR_BOOTSTRAP_X11_RETRY=1\nvariable count 1\n")
        << mode;
  }
}

TEST(Reexec, AFailedReplacementSaysWhy) {
  tests::support::TempDir dir;
  const auto copy = dir / "reexec_child";
  std::filesystem::copy_file(TOOLKIT_REEXEC_CHILD, copy);
  // deny-exec removes the execute bits (mode 0644), so exec fails with EACCES. The child then
  // prints the returned reason and exits with 1.
  auto outcome = tests::support::run_child(copy.string(), {"deny-exec"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out,
            "reexec failed: Could not restart the X11 setup window: Permission denied\n");
}

}  // namespace
}  // namespace window_toolkit
