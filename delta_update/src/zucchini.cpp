/*
 * Runs an external program as a child process and reports how it ended; by default the program is
 * one named zucchini, given -apply and three paths. run_child looks the program up the way a shell
 * search does, then forks. The child arms a kill-on-parent-death signal and execs. A close-on-exec
 * pipe carries the child's errno back if exec fails, so a failed start is told apart from a
 * program that ran and failed. The parent reads the pipe to its end, reaps the child, and returns
 * the raw wait status for ChildExit::success to judge.
 */
#include "delta_update/src/zucchini.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

// Handed to execve, so the child gets this process's current environment.
extern char** environ;

namespace delta_update {

namespace {

using support::IoError;

// The file to execute for `name`: the name itself when it holds a '/',
// otherwise the first executable regular file of that name along the search
// path, where an empty element stands for the current directory.
support::Result<std::string, IoError> find_program(const std::string& name) {
  if (name.empty()) return support::fail(IoError::from_os(ENOENT));
  if (name.find('/') != std::string::npos) return name;

  std::string search;
  if (const char* env = std::getenv("PATH")) {
    search = env;
  } else {
    // confstr gives the length including the terminating NUL. The resize to size - 1 strips it
    // from the string.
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
    // An empty element, as in "/bin::/usr/bin", stands for the current directory.
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      // A regular file without execute permission is remembered as EACCES. If no later directory
      // has the program, the search then fails with permission denied rather than not found.
      if (S_ISREG(st.st_mode)) error = EACCES;
    } else if (errno == EACCES) {
      error = EACCES;
    }
    // The last element has no colon after it, so the search stops after trying it.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return support::fail(IoError::from_os(error));
}

// Between fork and exec only async-signal-safe calls are made. A failed
// exec sends its errno through the close-on-exec pipe; a successful one
// closes the pipe, so the parent reads nothing.
[[noreturn]] void exec_child(const char* file, char* const* argv, pid_t parent, int report_fd) {
  int error = 0;
  // SIGKILL is delivered if the parent dies. Failing to arm it skips exec and reports the errno
  // instead.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (::getppid() != parent) {
    // The parent died before the death signal was armed.
    ::_exit(127);
  } else {
    // The child's standard output goes to the parent's standard error; if dup2 fails, standard
    // output is closed instead.
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::close(STDOUT_FILENO);
    // The signal mask survives both fork and exec, so it is cleared for the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would stay ignored across exec, so the default is restored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::execve(file, argv, environ);
    error = errno;
  }
  // The raw bytes of the errno are written, retrying on EINTR and continuing after partial writes.
  const char* bytes = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  while (left > 0) {
    ssize_t n = ::write(report_fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

// waitpid is retried when a signal interrupts it; any other failure is returned.
support::Result<int, IoError> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return support::fail(IoError::last_os_error());
  }
  return status;
}

}  // namespace

// Only a normal exit with code 0 succeeds; death by a signal is a failure.
bool ChildExit::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::vector<std::string> zucchini_command(const std::optional<std::filesystem::path>& program,
                                          const std::filesystem::path& old_file,
                                          const std::filesystem::path& patch,
                                          const std::filesystem::path& new_file) {
  return {program ? program->native() : std::string("zucchini"), "-apply", old_file.native(),
          patch.native(), new_file.native()};
}

support::Result<ChildExit, IoError> run_child(const std::vector<std::string>& argv) {
  if (argv.empty()) return support::fail(IoError::from_os(ENOENT));
  auto file = find_program(argv[0]);
  if (!file) return support::fail(file.error());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // execve takes non-const pointers, but the strings are not written. They must stay alive until
  // the fork, since the child uses them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return support::fail(IoError::last_os_error());

  // Taken before the fork, so the child can compare getppid against it and notice a parent that
  // has already died.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    IoError error = IoError::last_os_error();
    ::close(report[0]);
    ::close(report[1]);
    return support::fail(error);
  }
  // exec_child never returns, so only the parent goes on past this line.
  if (pid == 0) exec_child(file->c_str(), args.data(), parent, report[1]);

  ::close(report[1]);
  int child_error = 0;
  std::size_t got = 0;
  char* into = reinterpret_cast<char*>(&child_error);
  while (got < sizeof child_error) {
    ssize_t n = ::read(report[0], into + got, sizeof child_error - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before four bytes (exec succeeded) or a read error ends the loop; only a
    // complete errno counts as a failed start.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);

  // The child is reaped before any result is returned, so a failed exec leaves no zombie behind.
  auto status = wait_for(pid);
  // A start failure takes precedence over the wait result. For example, an ENOENT from execve is
  // returned even though the child exited with 127.
  if (got == sizeof child_error) return support::fail(IoError::from_os(child_error));
  if (!status) return support::fail(status.error());
  return ChildExit{*status};
}

}  // namespace delta_update
