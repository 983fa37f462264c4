#include "window_toolkit/src/reexec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/os/file_io.hpp"

extern char** environ;

namespace window_toolkit {

namespace {

support::Result<std::string, int> read_whole_file(const char* path) {
  auto fd = support::os::open_at(AT_FDCWD, path, O_RDONLY);
  if (!fd) return support::fail(fd.error().raw_os_error().value_or(EIO));
  std::string contents;
  auto read = support::os::read_up_to(fd->get(), contents, std::string::npos);
  if (!read) return support::fail(read.error().raw_os_error().value_or(EIO));
  return contents;
}

std::string restart_failure(std::string_view why) {
  return "Could not restart the X11 setup window: " + std::string(why);
}

}  // namespace

std::string reexec_for_x11_retry(std::string_view marker) {
  char executable[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof executable) {
    const int error = length < 0 ? errno : ENAMETOOLONG;
    return "Could not find the program's executable (/proc/self/exe): " +
           std::string(std::strerror(error));
  }
  executable[length] = '\0';

  // The arguments exactly as the process got them, program name included.
  auto command_line = read_whole_file("/proc/self/cmdline");
  if (!command_line) {
    return restart_failure("could not read /proc/self/cmdline: " +
                           std::string(std::strerror(command_line.error())));
  }
  std::vector<char*> arguments;
  for (std::size_t start = 0; start < command_line->size();) {
    arguments.push_back(command_line->data() + start);
    start += std::strlen(command_line->data() + start) + 1;
  }
  if (arguments.empty()) arguments.push_back(executable);
  arguments.push_back(nullptr);

  const std::string variable = std::string(marker) + "=1";
  const std::string prefix = std::string(marker) + "=";
  std::vector<char*> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(prefix)) continue;
    environment.push_back(*entry);
  }
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);

  // The new image starts with the signal mask of this thread; it expects
  // the default one.
  sigset_t all_unblocked;
  sigset_t previous;
  sigemptyset(&all_unblocked);
  pthread_sigmask(SIG_SETMASK, &all_unblocked, &previous);
  // The link itself, not the path it shows: it names the file this process
  // runs even when that path has since been replaced or removed.
  ::execve("/proc/self/exe", arguments.data(), environment.data());
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return restart_failure(std::strerror(error));
}

}  // namespace window_toolkit
