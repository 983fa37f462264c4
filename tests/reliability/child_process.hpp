#pragma once

// Runs the built updater_bootstrap as a child process, optionally killing
// it with SIGKILL after a delay.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tests::reliability {

struct ChildOutcome {
  // The exit status, or 128 + the signal number.
  int status = -1;
  // Ended by SIGKILL (its own kill point or the clock).
  bool killed = false;
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration elapsed{};
};

// A started child with its two output pipes.
class Child {
 public:
  // Starts `program` with `args` (no shell), standard input from /dev/null,
  // the test's environment without display, proxy and UB_KILL_ variables,
  // plus `extra_env`.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& extra_env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Collects both streams and waits for the end; with `kill_after`, sends
  // SIGKILL once that much time has passed since the start.
  ChildOutcome wait(std::optional<std::chrono::microseconds> kill_after = std::nullopt);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::string start_error_;
};

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra_env = {},
                       std::optional<std::chrono::microseconds> kill_after = std::nullopt);

}  // namespace tests::reliability
