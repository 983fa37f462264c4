// The local update service as a program, for the demo and for scripts:
//   local_update_service --root DIR [--port N] [--port-file FILE] [--print-url]
// Runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "tests/update_service/local_update_service.hpp"

namespace {

// Written beside the target and renamed, so a script never reads half a number.
bool write_port_file(const std::filesystem::path& path, std::uint16_t port) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Serves a release directory as a local update service on 127.0.0.1.");
  std::string root;
  int port = 0;
  std::string port_file;
  bool print_url = false;
  app.add_option("--root", root, "release directory (manifest.json, packages/)")->required();
  app.add_option("--port", port, "port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--port-file", port_file, "file that receives the chosen port");
  app.add_flag("--print-url", print_url, "print the base URL on standard output");
  CLI11_PARSE(app, argc, argv);

  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = tests::update_service::LocalUpdateService::start(
      {.root = root, .port = static_cast<std::uint16_t>(port)});
  if (!service) {
    fmt::print(stderr, "local_update_service: {}\n", service.error());
    return 1;
  }
  if (!port_file.empty() && !write_port_file(port_file, (*service)->port())) {
    fmt::print(stderr, "local_update_service: cannot write the port file {}\n", port_file);
    return 1;
  }
  if (print_url) {
    fmt::print("{}\n", (*service)->base_url());
    std::fflush(stdout);
  }
  fmt::print(stderr, "local_update_service: serving {} at {}\n", root, (*service)->base_url());

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*service)->stop();
  return 0;
}
