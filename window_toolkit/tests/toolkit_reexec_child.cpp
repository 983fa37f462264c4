// Calls reexec_for_x11_retry; once re-executed (the variable is set), prints
// its arguments, the variable and "fd <n>" on descriptor <n> given as the
// first argument, which the first image left open for it. With the first
// argument "delete-self" it removes its own executable first, so the
// re-execution fails.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "window_toolkit/src/reexec.hpp"

// The marker variable as the program names it.
constexpr const char* kMarker = "QUILLAR_BOOTSTRAP_X11_RETRY";

int main(int argc, char** argv) {
  const char* retry = std::getenv(kMarker);
  if (retry == nullptr || std::string(retry) != "1") {
    if (argc > 1 && std::string(argv[1]) == "delete-self") {
      char self[4096];
      const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (length > 0) {
        self[length] = '\0';
        ::unlink(self);
      }
    }
    std::string reason = window_toolkit::reexec_for_x11_retry(kMarker);
    std::printf("reexec failed: %s\n", reason.c_str());
    return 1;
  }
  for (int i = 0; i < argc; ++i) std::printf("arg %d=%s\n", i, argv[i]);
  int count = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).starts_with(std::string(kMarker) + "=")) {
      std::printf("variable %s\n", *entry);
      ++count;
    }
  }
  std::printf("variable count %d\n", count);
  if (argc > 1) {
    const int fd = std::atoi(argv[1]);
    const std::string line = "fd " + std::to_string(fd) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::printf("fd write failed\n");
    }
  }
  return 0;
}
