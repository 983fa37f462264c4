/*
 * Turns the command line into shared bootstrap settings and a run mode, and turns the outcome into
 * a process exit status. start_up parses the arguments, probes the distribution version, builds
 * settings through make_settings and picks the mode from the no-GUI flag and the environment.
 * run_program writes a parse exit's text to the stream it names and otherwise prints an
 * installation failure and returns 1.
 */
#include "src/startup.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "src/terminal_log.hpp"

namespace updater_bootstrap {
namespace {

constexpr std::string_view kInstallationUnavailable = "installation is not available in this build";

}  // namespace

// The host is fixed to the APP name on Linux x64 and no transition flag directory is set; only the
// root path, repository URL and channel come from the command line.
BootstrapSettings make_settings(const CommandLine& command_line,
                                std::optional<std::string> platform_version) {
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
  // A parse error returns before the distribution probe, so help, version and rejected command
  // lines do no further work.
  if (!command_line) return support::fail(std::move(command_line.error()));
  auto platform_version = platform_version_of(probe_distro_version(probe));
  auto settings = std::make_shared<const BootstrapSettings>(
      make_settings(*command_line, std::move(platform_version)));
  return StartUp{std::move(settings), choose_run_mode(command_line->no_gui, environment)};
}

int run_program(int argc, const char* const* argv) {
  auto started = start_up(argc, argv);
  if (!started) {
    const CommandLineExit& exit = started.error();
    std::FILE* stream = exit.to_stdout ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    return exit.status;
  }
  // Running the installation in the chosen mode needs the update engine,
  // which this build does not contain yet.
  print_install_failure(kInstallationUnavailable);
  return 1;
}

}  // namespace updater_bootstrap
