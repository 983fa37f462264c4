/*
 * Writes single lines to a stdio stream and mirrors some of them into bootstrap.log under the
 * install root. write_line is the one output step; print_install_failure and log_line build on it.
 * log_line alone flattens line breaks and then appends to the log file, and the two unavailability
 * helpers format their messages through it.
 */
#include "src/terminal_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "src/ascii_text.hpp"
#include "support/os/file_io.hpp"
#include "support/os/os.hpp"

namespace updater_bootstrap {
namespace {

void append_to_log(std::string_view root_path, std::string_view line) {
  const std::filesystem::path root(root_path);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // A root that cannot be created skips the log silently; the terminal copy was already written by
  // log_line.
  if (ec) return;
  const std::filesystem::path log = root / "bootstrap.log";
  // O_NOFOLLOW: a planted symlink cannot redirect the log. O_NONBLOCK keeps a
  // planted FIFO from blocking the open; only a regular file is written.
  auto fd = support::os::open_at(AT_FDCWD, log.c_str(),
                                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd) return;
  struct stat st {};
  // fstat judges the descriptor that was opened, not the path, and anything but a regular file,
  // such as a FIFO or a device, gets no write.
  if (support::os::os().fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(line);
    text += '\n';
    // A log line that cannot be written is dropped.
    (void)support::os::write_all(fd->get(), text);
  }
}

}  // namespace

void write_line(std::FILE* out, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void print_install_failure(std::string_view text, std::FILE* err) {
  write_line(err, to_ascii(fmt::format("Installation failed: {}", text)));
}

void log_line(std::string_view root_path, std::string_view message, std::FILE* err) {
  std::string line = to_ascii(message);
  // Replacing CR and LF after the ASCII conversion keeps each message to one terminal line and one
  // log line.
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  write_line(err, line);
  append_to_log(root_path, line);
}

void log_window_unavailable(std::string_view root_path, std::string_view reason, std::FILE* err) {
  log_line(root_path,
           fmt::format("Setup window unavailable: {}; continuing in terminal mode.", reason), err);
}

void log_backend_unavailable(std::string_view root_path, DisplayBackend backend,
                             std::string_view reason, std::FILE* err) {
  log_line(
      root_path,
      fmt::format("{} setup unavailable: {}; trying X11.", display_backend_name(backend), reason),
      err);
}

}  // namespace updater_bootstrap
