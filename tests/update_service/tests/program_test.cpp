/*
 * Runs the local_update_service program as a child process with its standard output on a pipe and
 * checks it from outside. The tests cover the URL and port it reports, a manifest fetched over
 * HTTP with "{base}" replaced, and a clean exit with status 0 and no further output on SIGTERM or
 * SIGINT. A missing root gives status 1. Program kills and reaps any child a test leaves running.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

// Passed to posix_spawn so the program runs with this process's environment.
extern char** environ;

namespace tests::update_service {
namespace {

using support::TempDir;
using support::write_file;

// The program with its standard output on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), LOCAL_UPDATE_SERVICE_PROGRAM);
    std::vector<char*> argv;
    // argv points into the strings of arguments, which stay alive until posix_spawn has returned.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int fds[2];
    // Both ends are close-on-exec; the dup2 copy on STDOUT_FILENO is the only one the child keeps.
    // If pipe2 fails, pid_ stays -1 and started() is false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed above, so reads here reach end of file once the child
    // exits, which read_rest depends on.
    stdout_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // SIGKILL and a wait, so a test that fails an assertion leaves no process behind.
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }
  void signal(int number) { ::kill(pid_, number); }

  // One line of standard output, without its newline.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string read_rest() {
    std::string rest;
    char buffer[256];
    for (ssize_t n; (n = ::read(stdout_, buffer, sizeof buffer)) > 0;) rest.append(buffer, n);
    return rest;
  }
  // The exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    pid_t waited = ::waitpid(pid_, &status, 0);
    // Reset so the destructor neither kills nor waits for a child that is already reaped.
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

TEST(Program, ServesUntilSigterm) {
  TempDir root;
  write_file(root / "manifest.json", R"({"url":"{base}packages/a"})");
  const std::string port_file = (root / "port").string();
  Program program({"--root", root.path().string(), "--port-file", port_file, "--print-url"});
  ASSERT_TRUE(program.started());

  std::string url = program.read_line();
  // rfind at position 0 tests for a prefix.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  std::string port = support::read_file(port_file);
  // The port file ends with a newline, which is cut off before comparing.
  EXPECT_EQ(url, "http://127.0.0.1:" + port.substr(0, port.size() - 1) + "/");
  EXPECT_EQ(port.back(), '\n');

  // std::stoi stops at the newline.
  httplib::Client client("127.0.0.1", std::stoi(port));
  // The query does not change the answer: the body is the manifest with "{base}" replaced by the
  // printed URL.
  auto answer = client.Get("/distributions/app/manifests/latest?channel=ovrin");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"url":")" + url + R"(packages/a"})");

  program.signal(SIGTERM);
  // read_rest returns only after the child exits and the pipe closes, so this also checks that
  // nothing more was printed.
  EXPECT_EQ(program.read_rest(), "");
  EXPECT_EQ(program.wait(), 0);
}

TEST(Program, StopsOnSigintAndPrintsNothingUnasked) {
  TempDir root;
  const std::string port_file = (root / "port").string();
  Program program({"--root", root.path().string(), "--port-file", port_file});
  ASSERT_TRUE(program.started());
  // The port file appears once the service listens.
  for (int i = 0; i < 30000 && !std::filesystem::exists(port_file); ++i) ::usleep(1000);
  ASSERT_TRUE(std::filesystem::exists(port_file));
  program.signal(SIGINT);
  EXPECT_EQ(program.read_rest(), "");
  EXPECT_EQ(program.wait(), 0);
}

TEST(Program, FailsForAMissingRoot) {
  TempDir root;
  // The service cannot start here; the program reports that on standard error only and exits with
  // 1.
  Program program({"--root", (root / "missing").string()});
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.read_rest(), "");
  EXPECT_EQ(program.wait(), 1);
}

}  // namespace
}  // namespace tests::update_service
