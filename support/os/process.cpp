/*
 * Starts programs with fork and execve, and waits for them or reads their output. launch resolves
 * the program over PATH, builds the argument array and the pipes before fork, since the child may
 * only make async-signal-safe calls. The child applies LaunchOptions, execs, and on any failure
 * writes its errno into a close-on-exec report pipe. The parent reads that pipe to learn whether
 * exec succeeded before handing out a Child. A Child can then have its piped stdout read until a
 * deadline, be killed, or be waited for with or without a deadline.
 */
#include "support/os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/os/file_io.hpp"

// glibc 2.36 declares pidfd_open without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

// Passed to execve unchanged, so the child sees this process's environment.
extern char** environ;

namespace support::os {

namespace {

using Stream = LaunchOptions::Stream;

// Everything the child needs, prepared before fork: between fork and exec
// only async-signal-safe calls are made.
struct ChildSetup {
  const char* file;
  char* const* argv;
  const LaunchOptions* options;
  pid_t parent;
  int output_pipe;  // the write end with Stream::Pipe
  int report_fd;
};

bool redirect_null(int target, int flags) {
  // The descriptor only lives until dup2 copies it to `target`, and dup2 does not carry
  // close-on-exec over to the copy; on false, errno is left from the failed call.
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::dup2(fd, target) >= 0;
  ::close(fd);
  return ok;
}

// 0, or the errno of the step that failed.
int prepare_child(const ChildSetup& setup) {
  const LaunchOptions& options = *setup.options;
  if (options.kill_with_parent) {
    // The kernel then sends SIGKILL to the child when its parent goes away.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    // The parent died before the death signal was armed.
    if (::getppid() != setup.parent) ::_exit(127);
  }
  if (options.input == Stream::Null && !redirect_null(STDIN_FILENO, O_RDONLY)) return errno;
  switch (options.output) {
    case Stream::Null:
      if (!redirect_null(STDOUT_FILENO, O_WRONLY)) return errno;
      break;
    case Stream::ToStderr:
      // When stdout cannot be made a copy of stderr it is closed, not left pointing at the
      // parent's stdout; this is not treated as an error.
      if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::close(STDOUT_FILENO);
      break;
    case Stream::Pipe:
      // The pipe's own descriptor is close-on-exec, but the dup2 copy on stdout is not, so only
      // stdout reaches the new program.
      if (::dup2(setup.output_pipe, STDOUT_FILENO) < 0) return errno;
      break;
    case Stream::Inherit:
      break;
  }
  if (options.errors == Stream::Null && !redirect_null(STDERR_FILENO, O_WRONLY)) return errno;
  // Clearing FD_CLOEXEC lets these descriptors survive exec, unlike those this layer opens.
  for (const int fd : options.inherit) {
    if (::fcntl(fd, F_SETFD, 0) != 0) return errno;
  }
  // A blocked signal mask and an ignored SIGPIPE are kept across fork and exec, so they are reset
  // for the new program.
  if (options.default_signals) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
  }
  return 0;
}

// A failed step or exec sends its errno through the close-on-exec report
// pipe; a successful exec closes the pipe, so the parent reads nothing.
[[noreturn]] void exec_child(const ChildSetup& setup) {
  // execve returns only on failure, and its errno then goes through the same report.
  int error = prepare_child(setup);
  if (error == 0) {
    ::execve(setup.file, setup.argv, environ);
    error = errno;
  }
  // Raw writes: the OS layer's helpers may allocate.
  const char* bytes = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  // The loop retries EINTR and continues after short writes; the child then ends with _exit(127),
  // which runs no atexit handlers and flushes none of the parent's copied stdio buffers.
  while (left > 0) {
    const ssize_t n = ::write(setup.report_fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

Result<int, IoError> wait_for(pid_t pid) {
  int status = 0;
  if (retry_interrupted([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return fail(IoError::last_os_error());
  }
  // The raw waitpid status, for the caller to decode with WIFEXITED and the like.
  return status;
}

}  // namespace

Result<std::string, IoError> find_program(const std::string& name) {
  if (name.empty()) return fail(IoError::from_os(ENOENT));
  // A name holding '/' is used as given and never searched for.
  if (name.find('/') != std::string::npos) return name;

  std::string search;
  if (const char* env = std::getenv("PATH")) {
    search = env;
  } else {
    // Without PATH the system default from confstr is used; the size counts the terminating NUL,
    // which is cut off again, e.g. "/bin:/usr/bin" gives 14, trimmed to 13.
    std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    if (size > 0) {
      search.resize(size);
      ::confstr(_CS_PATH, search.data(), size);
      search.resize(size - 1);
    }
  }

  int error = ENOENT;
  std::string_view rest = search;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH element stands for the current directory, as in "a::b".
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    struct stat st {};
    // stat follows links, so a link to an executable regular file is accepted.
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      // EACCES is remembered so that if no element matches, the failure reports permission rather
      // than ENOENT.
      if (S_ISREG(st.st_mode)) error = EACCES;
    } else if (errno == EACCES) {
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(IoError::from_os(error));
}

// Returns true only when the pipe reached its end; the deadline, a poll failure or a read error
// give false, and the read end is closed in every case.
bool Child::read_output(std::string& out, std::size_t limit,
                        std::chrono::steady_clock::time_point deadline) {
  bool finished = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so the whole read never outlasts the
    // deadline; less than a millisecond left ends it.
    if (left.count() <= 0) break;
    pollfd pfd{output_.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    auto n = read_some(output_.get(), buffer, sizeof buffer);
    if (!n || *n == 0) {
      finished = n.has_value();
      break;
    }
    // Bytes past the limit are still read and dropped, so the child never blocks on a full pipe;
    // `out` can pass the limit by one chunk.
    if (out.size() < limit) out.append(buffer, *n);
  }
  output_.reset();
  return finished;
}

void Child::kill() { ::kill(pid_, SIGKILL); }

Result<int, IoError> Child::wait() { return wait_for(pid_); }

Result<std::optional<int>, IoError> Child::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  // A pidfd becomes readable when the process exits, which allows polling with a timeout instead
  // of a blocking waitpid.
  const UniqueFd watch(::pidfd_open(pid_, 0));
  if (!watch) {
    // Without pidfd_open this falls back to a blocking wait that ignores the deadline.
    if (errno != ENOSYS && errno != EPERM) return fail(IoError::last_os_error());
    auto status = wait();
    if (!status) return fail(std::move(status.error()));
    return std::optional<int>(*status);
  }
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{watch.get(), POLLIN, 0};
    // poll takes an int in milliseconds; a longer wait is cut to 2^30 ms and the loop polls again.
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    const int n = ::poll(&ready, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::last_os_error());
    if (n > 0) break;
  }
  int status = 0;
  // WNOHANG reaps the child if it has exited; 0 means it is still running when the deadline
  // passed.
  const pid_t done = retry_interrupted([&] { return ::waitpid(pid_, &status, WNOHANG); });
  if (done < 0) return fail(IoError::last_os_error());
  if (done == 0) return std::optional<int>();
  return std::optional<int>(status);
}

Result<Child, IoError> launch(const std::vector<std::string>& argv, const LaunchOptions& options) {
  if (argv.empty()) return fail(IoError::from_os(ENOENT));
  auto file = find_program(argv[0]);
  if (!file) return fail(std::move(file.error()));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  UniqueFd output_read;
  UniqueFd output_write;
  if (options.output == Stream::Pipe) {
    int fds[2];
    // Both ends are close-on-exec; the child's stdout gets a copy without it in prepare_child.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(IoError::last_os_error());
    output_read.reset(fds[0]);
    output_write.reset(fds[1]);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(IoError::last_os_error());
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // Everything the child needs is computed here, because after fork the child must not allocate.
  const ChildSetup setup{file->c_str(), args.data(),        &options,
                         ::getpid(),    output_write.get(), report_write.get()};
  const pid_t pid = ::fork();
  if (pid < 0) return fail(IoError::last_os_error());
  if (pid == 0) exec_child(setup);

  // The parent's write ends must be closed, or its reads would never see end of file: the report
  // pipe only after exec or _exit, the output pipe only when the child is done.
  report_write.reset();
  output_write.reset();
  int child_error = 0;
  std::size_t got = 0;
  char* into = reinterpret_cast<char*>(&child_error);
  // End of file before any byte means exec closed the pipe and succeeded; a full int is the errno
  // of the step that failed.
  while (got < sizeof child_error) {
    auto n = read_some(report_read.get(), into + got, sizeof child_error - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  report_read.reset();

  if (got == sizeof child_error) {
    (void)wait_for(pid);
    return fail(IoError::from_os(child_error));
  }
  return Child(pid, std::move(output_read));
}

}  // namespace support::os
