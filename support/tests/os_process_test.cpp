#include "support/os/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
  auto child = launch({"sh", "-c", "echo out; echo err >&2; cat"}, options);
  ASSERT_TRUE(child);
  std::string out;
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
  EXPECT_FALSE(child->read_output(out, 1024, std::chrono::steady_clock::now()));
  child->kill();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(OsProcess, AMissingProgramIsNotFound) {
  auto child = launch({"no-such-program-anywhere"}, LaunchOptions{});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().raw_os_error(), ENOENT);
  auto empty = launch({}, LaunchOptions{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().raw_os_error(), ENOENT);
}

TEST(OsProcess, AFailedExecIsReportedWithItsErrno) {
  auto child = launch({"/dev/null"}, LaunchOptions{});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().raw_os_error(), EACCES);
}

TEST(OsUuid, RandomUuidsAreLowerCaseVersionFour) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const std::string id = random_uuid();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace support::os
