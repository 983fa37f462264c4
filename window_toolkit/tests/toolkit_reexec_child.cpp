// Calls reexec_for_x11_retry; once re-executed (the variable is set), prints
// its arguments, the variable and "fd <n>" on descriptor <n> given as the
// first argument, which the first image left open for it. With the first
// argument "delete-self" it removes its own executable first, with
// "replace-self" it renames another file over it, and with "deny-exec" it
// takes the execute permission from its own file, so the re-execution fails.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "window_toolkit/src/reexec.hpp"

// The marker variable as the program names it.
constexpr const char* kMarker = "QUILLAR_BOOTSTRAP_X11_RETRY";

int main(int argc, char** argv) {
  const char* retry = std::getenv(kMarker);
  if (retry == nullptr || std::string(retry) != "1") {
    const std::string mode = argc > 1 ? argv[1] : "";
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      self[length] = '\0';
      const std::string path(self);
      if (mode == "delete-self") ::unlink(self);
      if (mode == "deny-exec") ::chmod(self, 0644);
      if (mode == "replace-self") {
        const std::string other = path + ".other";
        std::FILE* file = std::fopen(other.c_str(), "w");
        if (file != nullptr) {
          std::fputs("#!/bin/sh\necho replaced\n", file);
          std::fclose(file);
          ::chmod(other.c_str(), 0755);
          ::rename(other.c_str(), self);
        }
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
  if (argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0])) != 0) {
    const int fd = std::atoi(argv[1]);
    const std::string line = "fd " + std::to_string(fd) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::printf("fd write failed\n");
    }
  }
  return 0;
}
