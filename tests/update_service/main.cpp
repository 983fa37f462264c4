// The local update service as a program, for the demo and for scripts:
//   local_update_service --root DIR [--port N] [--port-file FILE] [--print-url]
//                        [--slow PATH]... [--corrupt PATH=COUNT]...
// Runs until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

using FaultMap = std::map<std::string, tests::update_service::Fault>;

// A path named by both flags gets one fault, which ends with the COUNT answers.
std::optional<FaultMap> faults_from(const std::vector<std::string>& slow,
                                    const std::vector<std::string>& corrupt) {
  FaultMap faults;
  for (const std::string& path : slow) {
    auto& fault = faults[path];
    fault.delay = std::chrono::seconds(1);
    fault.slow_body = true;
    fault.slow_chunk = 16 * 1024;
    fault.slow_pause = std::chrono::milliseconds(50);
  }
  for (const std::string& item : corrupt) {
    const auto equals = item.rfind('=');
    unsigned long count = 0;
    try {
      if (equals != std::string::npos) count = std::stoul(item.substr(equals + 1));
    } catch (const std::exception&) {
    }
    if (count == 0 || count > UINT32_MAX) {
      fmt::print(stderr, "local_update_service: --corrupt wants PATH=COUNT, not {}\n", item);
      return std::nullopt;
    }
    auto& fault = faults[item.substr(0, equals)];
    fault.flip_byte_at = 0;
    fault.times = static_cast<std::uint32_t>(count);
  }
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Serves a release directory as a local update service on 127.0.0.1.");
  std::string root;
  int port = 0;
  std::string port_file;
  bool print_url = false;
  std::vector<std::string> slow;
  std::vector<std::string> corrupt;
  app.add_option("--root", root, "release directory (manifest.json, packages/)")->required();
  app.add_option("--port", port, "port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--port-file", port_file, "file that receives the chosen port");
  app.add_flag("--print-url", print_url, "print the base URL on standard output");
  app.add_option("--slow", slow,
                 "answer this path after 1 s, its body in 16 KiB pieces 50 ms apart");
  app.add_option("--corrupt", corrupt,
                 "PATH=COUNT: the next COUNT answers for PATH have their first byte inverted");
  CLI11_PARSE(app, argc, argv);
  const auto faults = faults_from(slow, corrupt);
  if (!faults) return 1;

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
  for (const auto& [path, fault] : *faults) (*service)->set_fault(path, fault);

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
