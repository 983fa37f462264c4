/*
 * Starts a program with posix_spawn or posix_spawnp and collects its output. The Child constructor
 * builds the argument and environment arrays, creates close-on-exec pipes for the collected
 * streams, maps them onto descriptors 1 and 2, and keeps only the parent's reading ends. finish()
 * polls both pipes until end of file, sends the optional delayed signal when it falls due, and
 * reaps the child; afterwards the pid is -1, so it is meant to be called once. A Child destroyed
 * without finish() kills its child with SIGKILL and reaps it.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace tests::support {

namespace {

using Clock = std::chrono::steady_clock;

// A name given in extra_env counts as cleared, so the inherited copy is dropped and
// child_environment adds the new value exactly once. A pattern such as "LC_*" matches every name
// starting with "LC_"; any other pattern must equal the whole name.
bool is_cleared(std::string_view name, const ChildOptions& options) {
  if (options.extra_env.count(std::string(name)) > 0) return true;
  for (const std::string& cleared : options.cleared_env) {
    if (cleared.ends_with('*')
            ? name.starts_with(std::string_view(cleared).substr(0, cleared.size() - 1))
            : name == cleared) {
      return true;
    }
  }
  return false;
}

// Closing only valid slots and resetting each to -1 lets this run on pipes that were never
// created.
void close_pipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

std::vector<std::string> display_and_proxy_variables() {
  return {"DISPLAY",     "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTP_PROXY",
          "HTTPS_PROXY", "all_proxy",       "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
}

std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry with no '=' is matched by its whole text, since find returns npos. Example: with
    // extra_env {"HOME": "/tmp"}, the inherited HOME is skipped here and HOME=/tmp is appended
    // after all inherited entries.
    if (!is_cleared(text.substr(0, text.find('=')), options)) env.emplace_back(text);
  }
  for (const auto& [name, value] : options.extra_env) env.push_back(name + "=" + value);
  return env;
}

Child::Child(const std::string& program, const std::vector<std::string>& args, ChildOptions options)
    : options_(std::move(options)) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_text and envp into env_text, so both vectors must outlive the spawn call
  // below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options_);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const StdoutTarget target = options_.stdout_target;
  const bool out_pipe_needed = target == StdoutTarget::Pipe || target == StdoutTarget::ClosedPipe;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions give the child
  // copies on descriptors 1 and 2 without the flag. If the first pipe2 fails, the second is not
  // tried.
  if ((out_pipe_needed && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options_.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    start_error_ = std::string("pipe2: ") + std::strerror(errno);
    close_pipe(out_pipe);
    close_pipe(err_pipe);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options_.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (target == StdoutTarget::DevFull) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else if (out_pipe_needed) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  if (options_.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Closing the only reading end before the spawn means the child's writes to standard output find
  // no reader.
  if (target == StdoutTarget::ClosedPipe) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  // Taken before the spawn, so signal_after counts from just before the child starts.
  started_ = Clock::now();
  const int spawned =
      options_.search_path
          ? posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data())
          : posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its writing ends; otherwise reads would never see end of file after the child
  // exits.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // The reading ends stay in out_fd_ and err_fd_; finish() closes them and returns start_error_ as
  // err with status -1.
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

void Child::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

ChildOutcome Child::finish() {
  ChildOutcome outcome;
  if (pid_ <= 0) {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
    outcome.err = start_error_;
    return outcome;
  }
  // poll ignores entries with a negative descriptor, so a stream that is not collected never
  // reports.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = (out_fd_ >= 0 ? 1 : 0) + (err_fd_ >= 0 ? 1 : 0);
  bool signal_pending = options_.signal_after.has_value();
  int status = 0;
  bool reaped = false;
  // Keeps going while a pipe is open, or while a signal is still due and the child is unreaped, so
  // the signal is sent even if the child closed its outputs early.
  while (open_count > 0 || (signal_pending && !reaped)) {
    int timeout_ms = -1;
    if (signal_pending) {
      const auto left = started_ + *options_.signal_after - Clock::now();
      if (left <= Clock::duration::zero()) {
        ::kill(pid_, options_.signal_number);
        // Sent once; the next pass has no deadline and waits on the pipes alone.
        signal_pending = false;
        continue;
      }
      // Rounded up so poll does not wake just before the deadline: 2.3 ms left gives 3 ms.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    if (open_count == 0) {
      // Nothing to read: watch for the end until the signal is due.
      const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
      if (waited == pid_ || (waited < 0 && errno != EINTR)) {
        reaped = waited == pid_;
        break;
      }
      // With both pipes closed poll only sleeps, so the child is checked with WNOHANG at least
      // every 10 ms.
      timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    }
    if (::poll(fds, 2, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte read (end of file, also after POLLHUP) or an error other than EINTR closes
      // that stream and lowers open_count.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  out_fd_ = -1;
  err_fd_ = -1;
  if (!reaped) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  outcome.started = true;
  outcome.elapsed = Clock::now() - started_;
  outcome.exited = WIFEXITED(status);
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // A child ended by a signal reports 128 plus its number, so SIGKILL gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& args,
                       ChildOptions options) {
  // finish() leaves the pid at -1, so the destructor neither kills nor waits.
  Child child(program, args, std::move(options));
  return child.finish();
}

}  // namespace tests::support
