#pragma once

// Starting a child process: an argument vector, never a shell.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/io_error.hpp"
#include "support/os/unique_fd.hpp"
#include "support/result.hpp"

namespace support::os {

struct LaunchOptions {
  enum class Stream {
    Inherit,
    Null,      // /dev/null
    ToStderr,  // standard output only: onto this process's standard error
    Pipe,      // standard output only: a pipe the parent reads
  };
  Stream input = Stream::Inherit;
  Stream output = Stream::Inherit;
  Stream errors = Stream::Inherit;
  // The child gets SIGKILL when the thread that started it ends
  // (PR_SET_PDEATHSIG); one whose parent is already gone exits with 127.
  bool kill_with_parent = false;
  // The child starts with no blocked signal and SIGPIPE at its default.
  bool default_signals = false;
  // Descriptors the child keeps open under their own numbers (their
  // close-on-exec flag is cleared in the child only).
  std::vector<int> inherit{};
};

// The file to execute for `name`: the name itself when it holds a '/',
// otherwise the first executable regular file of that name along PATH (the
// system's default path when PATH is unset), where an empty element stands
// for the current directory. ENOENT, or EACCES when only unusable ones were
// found.
Result<std::string, IoError> find_program(const std::string& name);

// A started child. It must be waited for.
class Child {
 public:
  Child(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}

  pid_t pid() const { return pid_; }

  // With Stream::Pipe: reads the child's standard output until its end,
  // keeping at most about `limit` bytes (the rest is read and dropped), or
  // until `deadline`. True when the end was reached in time. The pipe is
  // closed afterwards.
  bool read_output(std::string& out, std::size_t limit,
                   std::chrono::steady_clock::time_point deadline);

  // SIGKILL.
  void kill();

  // Waits for the child to end: its raw wait status.
  Result<int, IoError> wait();

  // Waits for the child to end until `deadline`: its raw wait status, or
  // none when it is still running then (it must still be waited for). Where
  // the kernel cannot watch a process (no pidfd), waits without a deadline.
  Result<std::optional<int>, IoError> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  pid_t pid_;
  UniqueFd output_;
};

// Starts `argv[0]` (looked up with `find_program`) with the argument vector
// and this process's environment. Every descriptor this process opened with
// O_CLOEXEC stays closed in the child. A failure to find the program, to set
// up the child or to execute it is an I/O error with the failing call's
// errno; the child is reaped then.
Result<Child, IoError> launch(const std::vector<std::string>& argv, const LaunchOptions& options);

}  // namespace support::os
