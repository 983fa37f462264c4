// Runs the built updater_bootstrap and checks its streams and exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace updater_bootstrap {
namespace {

namespace fs = std::filesystem;

// The exit status (or 128 plus the ending signal), standard output and standard error of one run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The test's environment without the display and proxy variables, plus
// `extra`.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  // no_proxy and NO_PROXY are not in this list, so those variables reach the child.
  static const char* const kCleared[] = {"DISPLAY",     "WAYLAND_DISPLAY", "http_proxy",
                                         "https_proxy", "HTTP_PROXY",      "HTTPS_PROXY",
                                         "all_proxy",   "ALL_PROXY"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    bool cleared = extra.count(name) > 0;
    for (const char* c : kCleared) cleared = cleared || name == c;
    if (!cleared) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// Runs the program with an argument vector, never a shell; standard output
// and standard error are collected separately.
Outcome run(const std::vector<std::string>& args,
            const std::map<std::string, std::string>& extra_env = {}) {
  // UB_BINARY names the program that every test here runs; it becomes both argv[0] and the path
  // given to posix_spawn.
  std::vector<std::string> argv_text = {UB_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so a child that reads it sees end of file at once instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Outcome outcome;
  // On a failed spawn both read ends are closed and the status stays -1, which fails every status
  // check.
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return outcome;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  // Both pipes are read to end of file before waitpid, so a child that fills one pipe buffer
  // cannot stall while the test waits on the other.
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // An interrupted read leaves the pipe open and is retried after the next poll.
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus the signal number, the way a shell reports it.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

class CliErrorTest : public ::testing::Test {
 protected:
  // The root lies one level below the temporary directory, so the directory stays empty unless the
  // program creates something in it.
  std::string root() const { return (dir_.path() / "root").string(); }

  // A parse error: status 1, its message on standard error only, nothing
  // created under the temporary directory.
  void expect_rejected(const Outcome& outcome, std::vector<std::string_view> parts) {
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    for (auto part : parts) EXPECT_TRUE(contains(outcome.err, part)) << outcome.err;
    EXPECT_FALSE(contains(outcome.err, "Installation failed")) << outcome.err;
    // An empty temporary directory shows that a rejected command line created neither the root nor
    // bootstrap.log.
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }

  ::tests::support::TempDir dir_;
};

TEST_F(CliErrorTest, NoArgumentsNamesBothRequiredArguments) {
  // Both missing positionals must be named in the one error message.
  expect_rejected(run({}), {"root-path", "release-channel"});
}

TEST_F(CliErrorTest, ChannelMustMatchExactly) {
  // A different case, a leading blank, a trailing newline and an empty value are each rejected.
  for (const char* channel : {"Stavik", " stavik", "stavik\n", ""}) {
    SCOPED_TRACE(channel);
    expect_rejected(run({root(), channel}), {"release-channel", "ReleaseChannelParseError"});
  }
}

TEST_F(CliErrorTest, RootAndChannelSwapped) {
  // With the arguments swapped, the error is about the channel.
  expect_rejected(run({"stavik", root()}), {"release-channel", "ReleaseChannelParseError"});
}

TEST_F(CliErrorTest, FourthValueIsUnexpected) {
  // Three positionals are accepted, so the fourth is the one the error names.
  expect_rejected(run({root(), "stavik", "https://example.test/", "surplus"}), {"surplus"});
}

TEST_F(CliErrorTest, UnknownFlagAndShortNoGui) {
  expect_rejected(run({"--bogus", root(), "stavik"}), {"--bogus"});
  // The flag is spelled --no-gui; -n is rejected as an unknown flag.
  expect_rejected(run({"-n", root(), "stavik"}), {"-n"});
}

TEST(CliOutputTest, HelpOnStandardOutput) {
  const Outcome outcome = run({"--help"});
  EXPECT_EQ(outcome.status, 0);
  // Help is a success exit: status 0, and nothing on standard error.
  EXPECT_EQ(outcome.err, "");
  for (std::string_view part :
       {"root-path", "release-channel", "repository-url", "--no-gui",
        "Use terminal progress instead of opening a setup window",
        "Path where Quillar will be installed to", "One of mardelle, kestrin, ovrin or stavik",
        "URL of the Quillar updater service"}) {
    EXPECT_TRUE(contains(outcome.out, part)) << part;
  }
}

TEST(CliOutputTest, VersionOnStandardOutput) {
  const Outcome outcome = run({"--version"});
  EXPECT_EQ(outcome.status, 0);
  // The version goes to standard output followed by exactly one newline.
  EXPECT_EQ(outcome.out, "0.1.0\n");
  EXPECT_EQ(outcome.err, "");
}

// Until the installation engine is part of the build, a valid command line
// ends in an installation failure on standard error.
TEST(CliOutputTest, ValidCommandLineKeepsStandardOutputClear) {
  ::tests::support::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  // The run is made with DISPLAY unset and with DISPLAY empty; --no-gui must keep standard output
  // clear either way.
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"DISPLAY", ""}}}) {
    const Outcome outcome = run({"--no-gui", root, "stavik"}, env);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("Installation failed: ")) << outcome.err;
  }
}

}  // namespace
}  // namespace updater_bootstrap
