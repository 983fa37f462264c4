#pragma once

// Runs a program as a child process: an argument vector (never a shell), a
// chosen environment, standard input on /dev/null, both output streams
// collected apart, optionally a signal after a delay.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tests::support {

// Where the child's standard output goes.
enum class StdoutTarget {
  Pipe,        // collected in ChildOutcome::out
  ClosedPipe,  // a pipe whose reading end is already closed
  DevFull,     // /dev/full: every write fails with ENOSPC
  Inherit,     // the test program's own
};

// The display and proxy variables, which no child inherits by default.
std::vector<std::string> display_and_proxy_variables();

struct ChildOptions {
  // Set in the child, replacing inherited values.
  std::map<std::string, std::string> extra_env{};
  // Inherited variables left out; a name ending in '*' is a prefix.
  std::vector<std::string> cleared_env = display_and_proxy_variables();
  // The program is looked up through PATH when it has no '/'.
  bool search_path = false;
  // Standard input on /dev/null, else the test program's.
  bool stdin_null = true;
  StdoutTarget stdout_target = StdoutTarget::Pipe;
  // Standard error collected in ChildOutcome::err, else the test program's.
  bool capture_stderr = true;
  // `signal_number` goes to the child once this much time has passed since
  // the start (checked while the streams are collected).
  std::optional<std::chrono::microseconds> signal_after{};
  int signal_number = SIGKILL;
};

struct ChildOutcome {
  // The exit status, or 128 plus the signal that ended the process; -1 when
  // it did not start (`err` then says why).
  int status = -1;
  bool started = false;
  bool exited = false;  // ended by exit rather than a signal
  bool killed = false;  // ended by SIGKILL
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration elapsed{};
};

// The environment a child gets under `options`.
std::vector<std::string> child_environment(const ChildOptions& options);

// A started child with its output pipes.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        ChildOptions options = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that was not finished.
  ~Child();

  bool started() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }
  // Sends the signal to a running child.
  void signal(int number) const;
  // The reading end of a StdoutTarget::Pipe, for reading while the child
  // runs (the descriptor stays the child's); -1 otherwise. finish() reads
  // what is left.
  int stdout_fd() const { return out_fd_; }
  // Reads the streams to their end and waits for the child.
  ChildOutcome finish();

 private:
  ChildOptions options_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::string start_error_;
};

// Starts the program and finishes it.
ChildOutcome run_child(const std::string& program, const std::vector<std::string>& args,
                       ChildOptions options = {});

}  // namespace tests::support
