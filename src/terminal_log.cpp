#include "src/terminal_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "src/ascii_text.hpp"

namespace updater_bootstrap {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_to_log(std::string_view root_path, std::string_view line) {
  const std::filesystem::path root(root_path);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return;
  const std::filesystem::path log = root / "bootstrap.log";
  // O_NOFOLLOW: a planted symlink cannot redirect the log. O_NONBLOCK keeps a
  // planted FIFO from blocking the open; only a regular file is written.
  int fd;
  do {
    fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(line);
    text += '\n';
    write_all(fd, text);
  }
  ::close(fd);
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
