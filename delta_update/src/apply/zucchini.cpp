/*
 * Builds the patcher's argument vector and runs a child process with an optional time limit.
 * Launch and wait results are mapped into a ChildExit or an I/O error.
 */
#include "delta_update/src/apply/zucchini.hpp"

#include <sys/wait.h>

#include "support/os/process.hpp"

namespace delta_update {

// True only for a normal exit with status 0; death by a signal, including the kill after a time
// limit, counts as failure.
bool ChildExit::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::vector<std::string> zucchini_command(const std::optional<std::filesystem::path>& program,
                                          const std::filesystem::path& old_file,
                                          const std::filesystem::path& patch,
                                          const std::filesystem::path& new_file) {
  // Without a program, the bare name "zucchini" is used, so the launch has to look it up rather
  // than use a path.
  return {program ? program->native() : std::string("zucchini"), "-apply", old_file.native(),
          patch.native(), new_file.native()};
}

support::Result<ChildExit, support::IoError> run_child(
    const std::vector<std::string>& argv, std::vector<int> inherit,
    std::optional<std::chrono::milliseconds> time_limit) {
  support::os::LaunchOptions options;
  options.output = support::os::LaunchOptions::Stream::ToStderr;
  options.kill_with_parent = true;
  options.default_signals = true;
  options.inherit = std::move(inherit);
  // The clock starts before the launch, so the launch's own time counts against the limit.
  const auto started = std::chrono::steady_clock::now();
  auto child = support::os::launch(argv, options);
  if (!child) return support::fail(std::move(child.error()));
  if (time_limit) {
    auto ended = child->wait_until(started + *time_limit);
    // When the timed wait fails, the child is killed and reaped before the error is returned.
    if (!ended) {
      child->kill();
      (void)child->wait();
      return support::fail(std::move(ended.error()));
    }
    // A value means the child ended before the deadline; an empty one means the deadline passed.
    if (*ended) return ChildExit{**ended};
    // After the kill, the wait below reaps the child, and its status shows the kill.
    child->kill();
  }
  auto status = child->wait();
  if (!status) return support::fail(std::move(status.error()));
  return ChildExit{*status};
}

}  // namespace delta_update
