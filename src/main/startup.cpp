/*
 * Drives one whole run. It parses the command line, probes the distribution version, builds the
 * shared settings and picks a mode. It then runs the installation in the setup window or the
 * terminal and reports how it ended. A parse exit prints its text and returns its status before
 * anything is probed. A failed installation prints its failure and returns 1. Success prints the
 * version line and returns 0 only if that line was written.
 */
#include "src/main/startup.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "src/install/install_run.hpp"
#include "src/progress_sink.hpp"
#include "src/terminal_log.hpp"
#include "src/window_bringup.hpp"

namespace updater_bootstrap {
namespace {

// "app-<version>" on standard output, its only line. False, with a message
// on standard error, when it cannot be written.
bool print_installed_version(const updater_client::HostVersionTriple& version) {
  const std::string line = "app-" + updater_client::to_string(version) + "\n";
  // Cleared so a failure that sets no errno reports "write error" instead of an older error's
  // text.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // The flush is checked too: with SIGPIPE ignored in main, a closed pipe shows up here as a
  // failed write or flush.
  if (written && std::fflush(stdout) == 0) return true;
  const int error = errno;
  const std::string message = "failed to write the installed version to standard output: " +
                              std::string(error != 0 ? std::strerror(error) : "write error") + "\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
  return false;
}

}  // namespace

BootstrapSettings make_settings(const CommandLine& command_line,
                                std::optional<std::string> platform_version) {
  // Only the root path, repository URL, channel and platform version come from outside; the host
  // name, platform and architecture are fixed.
  return BootstrapSettings{
      .root_path = command_line.root_path,
      .repository_url = command_line.repository_url,
      .transition_flag_dir = std::nullopt,
      .platform_version = std::move(platform_version),
      .host =
          updater_client::HostIdentifier{
              .name = updater_client::HostName::APP,
              .release_channel = command_line.release_channel,
              .platform = updater_client::Platform::LINUX,
              .arch = updater_client::Arch::X64,
          },
  };
}

support::Result<StartUp, CommandLineExit> start_up(int argc, const char* const* argv,
                                                   const ProbeSources& probe,
                                                   const EnvironmentLookup& environment) {
  auto command_line = parse_command_line(argc, argv);
  if (!command_line) return support::fail(std::move(command_line.error()));
  // Runs only after a successful parse, so help, version and errors never wait on lsb_release.
  auto platform_version = platform_version_of(probe_distro_version(probe));
  // Built once as a shared constant object that the chosen run receives.
  auto settings = std::make_shared<const BootstrapSettings>(
      make_settings(*command_line, std::move(platform_version)));
  return StartUp{std::move(settings), choose_run_mode(command_line->no_gui, environment)};
}

int run_program(int argc, const char* const* argv) {
  // Taken first: no program started from here on (the distribution probe's
  // included) inherits it, and no thread exists yet.
  const bool x11_retry = take_x11_retry_flag();
  auto started = start_up(argc, argv);
  if (!started) {
    const CommandLineExit& exit = started.error();
    // Help and version texts go to standard output and errors to standard error, as to_stdout
    // says.
    std::FILE* stream = exit.to_stdout ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    return exit.status;
  }
  StartUp& run = *started;
  // The x11 retry flag matters only to the setup window run.
  InstallResult result = run.mode == RunMode::SetupWindow
                             ? run_setup_window(std::move(run.settings), x11_retry)
                             : run_in_terminal(std::move(run.settings));
  if (!result) {
    print_install_failure(result.error());
    return 1;
  }
  // An installation that succeeded still exits with 1 when its version line cannot be written.
  return print_installed_version(*result) ? 0 : 1;
}

}  // namespace updater_bootstrap
