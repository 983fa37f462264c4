#pragma once

#include <cstdio>
#include <string_view>

#include "src/display_backend.hpp"

namespace updater_bootstrap {

// Writes the line and a newline in one call; a write failure is ignored.
void write_line(std::FILE* out, std::string_view line);

// "Installation failed: <text>", ASCII-only, on standard error. Not logged.
void print_install_failure(std::string_view text, std::FILE* err = stderr);

// Writes the message as one ASCII line (line breaks become blanks) to
// standard error, then appends it to "bootstrap.log" in the root directory,
// creating the directory when missing. Log failures are silent.
void log_line(std::string_view root_path, std::string_view message, std::FILE* err = stderr);

void log_window_unavailable(std::string_view root_path, std::string_view reason,
                            std::FILE* err = stderr);

void log_backend_unavailable(std::string_view root_path, DisplayBackend backend,
                             std::string_view reason, std::FILE* err = stderr);

}  // namespace updater_bootstrap
