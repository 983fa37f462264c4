#pragma once

// Runs the built updater_bootstrap as a child process (an argument vector,
// never a shell) and collects its standard output and standard error apart.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace updater_bootstrap::testing {

struct Outcome {
  // The exit status, or 128 plus the signal that ended the process.
  int status = -1;
  std::string out;
  std::string err;
};

// Where the child's standard output goes.
enum class StdoutTarget {
  Pipe,        // collected in Outcome::out
  ClosedPipe,  // a pipe whose reading end is already closed
  DevFull,     // /dev/full: every write fails with ENOSPC
};

// The test's environment without the display and proxy variables, plus
// `extra`.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra);

class ChildProcess {
 public:
  // Starts the program with `args` after its name; a failure to start is a
  // test failure and leaves the process absent.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra_env = {},
               StdoutTarget stdout_target = StdoutTarget::Pipe);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that was not finished.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Sends the signal to the child.
  void signal(int number) const;
  // Reads both streams to their end and waits for the child.
  Outcome finish();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts the program and finishes it.
Outcome run_child(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env = {},
                  StdoutTarget stdout_target = StdoutTarget::Pipe);

}  // namespace updater_bootstrap::testing
