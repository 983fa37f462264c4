#pragma once

// Running the external Zucchini patcher as a child process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/io_error.hpp"
#include "support/result.hpp"

namespace delta_update {

// How a child process ended, as the raw wait status.
struct ChildExit {
  int wait_status = 0;

  // Exited normally with status 0.
  bool success() const;
};

// The patcher's argument vector: the program ("zucchini" when absent),
// "-apply", the old file, the patch and the new file.
std::vector<std::string> zucchini_command(const std::optional<std::filesystem::path>& program,
                                          const std::filesystem::path& old_file,
                                          const std::filesystem::path& patch,
                                          const std::filesystem::path& new_file);

// Starts `argv[0]` with the argument vector, no shell, and waits for it. A
// name without '/' is looked up through PATH (the system's default path when
// PATH is unset). Standard input and error are inherited; standard output
// goes to standard error, so this process's standard output keeps only its
// own lines. The child gets SIGKILL when the thread that started it ends,
// which waits here until the child has ended: in practice, when this process
// dies. `inherit` are descriptors the child keeps (see LaunchOptions). A
// child still running after `time_limit` is killed, and its exit then tells
// that it was. Failure to find, start or wait for the program is an I/O
// error.
support::Result<ChildExit, support::IoError> run_child(
    const std::vector<std::string>& argv, std::vector<int> inherit = {},
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace delta_update
