/*
 * Spawns a test program with posix_spawn, its standard input on /dev/null, standard output on a
 * pipe, on /dev/full or on a pipe with no reader, and standard error on a pipe. finish then drains
 * the pipes with poll and reaps the child. ChildProcess owns the pid and the read ends, and the
 * destructor calls finish after SIGKILL. After finish both descriptors and the pid are -1, so a
 * later finish or the destructor does nothing more.
 */
#include "src/tests/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace updater_bootstrap::testing {

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  // Display variables are dropped so the child cannot reach a display server, and proxy variables
  // are dropped so its requests go straight to the given service.
  static const char* const kCleared[] = {
      "DISPLAY",     "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
      "HTTPS_PROXY", "all_proxy",       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    // A name that is in extra is dropped here too, so the value appended below is the only entry
    // for it.
    bool cleared = extra.count(name) > 0;
    for (const char* c : kCleared) cleared = cleared || name == c;
    if (!cleared) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra_env,
                           StdoutTarget stdout_target) {
  std::vector<std::string> argv_text = {program};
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
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_target == StdoutTarget::DevFull) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // With the reading end closed before the spawn, the child's writes to standard output find no
  // reader.
  if (stdout_target == StdoutTarget::ClosedPipe) ::close(out_pipe[0]);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Only the Pipe target keeps a read end to collect from; for ClosedPipe it was closed above, and
  // for DevFull it is closed next.
  out_fd_ = stdout_target == StdoutTarget::Pipe ? out_pipe[0] : -1;
  if (stdout_target == StdoutTarget::DevFull) ::close(out_pipe[0]);
  err_fd_ = err_pipe[0];
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(spawned);
    pid_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

Outcome ChildProcess::finish() {
  Outcome outcome;
  // poll ignores an entry with a negative fd, and open_count leaves it out, so an absent stdout
  // pipe is never read.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = (out_fd_ >= 0 ? 1 : 0) + (err_fd_ >= 0 ? 1 : 0);
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A read of zero bytes is end of file; any read error other than EINTR is treated like end
      // of file and closes that pipe.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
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
  out_fd_ = -1;
  err_fd_ = -1;
  if (pid_ <= 0) return outcome;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Example: a child ended by SIGKILL (9) yields 128 + 9 = 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Outcome run_child(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env, StdoutTarget stdout_target) {
  ChildProcess child(program, args, extra_env, stdout_target);
  return child.finish();
}

}  // namespace updater_bootstrap::testing
