/*
 * Starts a program with posix_spawn, its standard output and error each on a pipe and standard
 * input on /dev/null, and collects both streams. wait polls the two pipes until both have closed,
 * sends SIGKILL once kill_after has passed since the spawn if it is given, and then reaps the
 * child. The destructor kills and reaps a child that was never waited for. run_child does both
 * steps on a temporary Child.
 */
#include "tests/reliability/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tests::reliability {

namespace {

using Clock = std::chrono::steady_clock;

// Exact names and the UB_KILL_ prefix, so kill settings in the test's own environment reach the
// child only through extra.
bool is_cleared(std::string_view name) {
  static const char* const kCleared[] = {
      "DISPLAY",     "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
      "HTTPS_PROXY", "all_proxy",       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const char* cleared : kCleared) {
    if (name == cleared) return true;
  }
  return name.starts_with("UB_KILL_");
}

// Inherited entries whose name is also in extra are dropped and extra is appended, so each such
// name appears once, with extra's value.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (!is_cleared(name) && extra.count(name) == 0) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_text and env_text, which stay alive until after posix_spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child; it keeps only the dup2 copies on 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    start_error_ = std::string("pipe2: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Taken before the spawn, so kill_after and elapsed both count the spawn itself.
  started_ = Clock::now();
  // posix_spawn does not search PATH, so program must be a path.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The read ends are kept even when the spawn fails, so that the destructor closes them.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) {
    start_error_ = std::string("posix_spawn: ") + std::strerror(spawned);
    pid_ = -1;
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

ChildOutcome Child::wait(std::optional<std::chrono::microseconds> kill_after) {
  ChildOutcome outcome;
  if (pid_ < 0) {
    outcome.err = start_error_;
    return outcome;
  }
  // The loop ends when both pipes close, not when the child exits.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  bool kill_sent = false;
  while (open_count > 0) {
    int timeout_ms = -1;
    if (kill_after && !kill_sent) {
      const auto left = started_ + *kill_after - Clock::now();
      if (left <= Clock::duration::zero()) {
        ::kill(pid_, SIGKILL);
        kill_sent = true;
      } else {
        // Rounded up so that poll does not wake just before the deadline and spin: 2.3 ms left
        // gives 3.
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A negative fd marks a closed stream; poll ignores it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file or a read error both retire the stream.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  outcome.elapsed = Clock::now() - started_;
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // For example, a child killed by SIGKILL (9) reports 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra_env,
                       std::optional<std::chrono::microseconds> kill_after) {
  // Since wait sets pid_ to -1, the destructor only closes the pipes.
  Child child(program, args, extra_env);
  return child.wait(kill_after);
}

}  // namespace tests::reliability
