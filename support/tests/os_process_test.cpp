/*
 * Tests launch and the child handle it returns. LaunchOptions chooses whether each standard stream
 * of the child goes to a pipe or to the null device. read_output drains the output pipe up to a
 * byte limit and a deadline, and wait, wait_until and kill end and reap the child. Each test that
 * does start a child waits for it before it ends. Further tests check inherited descriptors, the
 * errors for programs that cannot run, and the form of random_uuid.
 */
#include "support/os/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <set>

#include "support/os/uuid.hpp"

namespace support::os {
namespace {

using Stream = LaunchOptions::Stream;

TEST(OsProcess, CollectsStandardOutputThroughAPipe) {
  LaunchOptions options;
  options.input = Stream::Null;
  options.output = Stream::Pipe;
  options.errors = Stream::Null;
  // Only "out" may reach the pipe: "err" goes to the null device, and cat reads the null device,
  // so it exits at once.
  auto child = launch({"sh", "-c", "echo out; echo err >&2; cat"}, options);
  ASSERT_TRUE(child);
  std::string out;
  // A deadline of time_point::max() means read_output waits for as long as the output lasts.
  EXPECT_TRUE(child->read_output(out, 1024, std::chrono::steady_clock::time_point::max()));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(out, "out\n");
}

TEST(OsProcess, KeepsAtMostTheLimitAndReadsTheRest) {
  LaunchOptions options;
  options.output = Stream::Pipe;
  auto child = launch({"sh", "-c", "head -c 100000 /dev/zero"}, options);
  ASSERT_TRUE(child);
  std::string out;
  // The child writes 100000 bytes against a limit of 10. The kept text may overshoot by up to one
  // 4096-byte read, but the rest must still be drained. Otherwise head would block on a full pipe
  // and wait would never return.
  EXPECT_TRUE(child->read_output(out, 10, std::chrono::steady_clock::time_point::max()));
  EXPECT_LE(out.size(), 4096u + 10u);
  EXPECT_GE(out.size(), 10u);
  ASSERT_TRUE(child->wait());
}

TEST(OsProcess, ADeadlinePassedLeavesTheChildToBeKilled) {
  LaunchOptions options;
  options.output = Stream::Pipe;
  auto child = launch({"sleep", "1000"}, options);
  ASSERT_TRUE(child);
  std::string out;
  // A deadline of now has already passed, so read_output fails while sleep still runs. kill then
  // ends the child with SIGKILL.
  EXPECT_FALSE(child->read_output(out, 1024, std::chrono::steady_clock::now()));
  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(OsProcess, WaitingUntilADeadline) {
  auto sleeping = launch({"sleep", "1000"}, LaunchOptions{});
  ASSERT_TRUE(sleeping);
  // The result holds an optional status: empty when the child still runs at the deadline, and the
  // raw wait status once it has ended.
  auto still = sleeping->wait_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  sleeping->kill();
  ASSERT_TRUE(sleeping->wait());

  auto quick = launch({"true"}, LaunchOptions{});
  ASSERT_TRUE(quick);
  auto ended = quick->wait_until(std::chrono::steady_clock::time_point::max());
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  // The first dereference takes the result and the second takes the optional status.
  EXPECT_TRUE(WIFEXITED(**ended) && WEXITSTATUS(**ended) == 0);
}

// An inherited descriptor stays open in the child under its number; others
// opened close-on-exec do not.
TEST(OsProcess, InheritedDescriptorsStayOpenInTheChild) {
  // Both descriptors are opened close-on-exec, and only kept is named in inherit.
  const int kept = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const int closed = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(closed, 0);
  LaunchOptions options;
  options.output = Stream::Pipe;
  options.inherit = {kept};
  // The script prints a word for each descriptor number that exists in the child. The final true
  // makes the shell exit with 0 even when the last test fails.
  const std::string script = "test -e /proc/self/fd/" + std::to_string(kept) +
                             " && echo kept; test -e /proc/self/fd/" + std::to_string(closed) +
                             " && echo closed; true";
  auto child = launch({"sh", "-c", script}, options);
  ASSERT_TRUE(child);
  std::string out;
  EXPECT_TRUE(child->read_output(out, 1024, std::chrono::steady_clock::time_point::max()));
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(out, "kept\n");
  // Still close-on-exec here.
  EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(kept);
  ::close(closed);
}

TEST(OsProcess, AMissingProgramIsNotFound) {
  auto child = launch({"no-such-program-anywhere"}, LaunchOptions{});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().raw_os_error(), ENOENT);
  // An empty argument list is reported as ENOENT, the same as a program that cannot be found.
  auto empty = launch({}, LaunchOptions{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().raw_os_error(), ENOENT);
}

TEST(OsProcess, AFailedExecIsReportedWithItsErrno) {
  // /dev/null exists but cannot be executed, so exec fails with EACCES. That errno comes back
  // through launch itself, not as an exit status of the child.
  auto child = launch({"/dev/null"}, LaunchOptions{});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().raw_os_error(), EACCES);
}

TEST(OsUuid, RandomUuidsAreLowerCaseVersionFour) {
  // Version digit 4 and a variant digit of 8, 9, a or b, all in lower case.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string id = random_uuid();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // All 16 ids must be distinct.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace support::os
