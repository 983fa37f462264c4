#pragma once

#include <optional>
#include <string>

#include "src/main/command_line.hpp"
#include "src/main/distro_version.hpp"
#include "src/main/run_mode.hpp"
#include "src/main/settings.hpp"
#include "support/result.hpp"

namespace updater_bootstrap {

// The settings of one run: host app/<channel>/linux/x64, no transition flag
// directory.
BootstrapSettings make_settings(const CommandLine& command_line,
                                std::optional<std::string> platform_version);

struct StartUp {
  SharedSettings settings;
  RunMode mode = RunMode::Terminal;
};

// Parses the command line, probes the distribution version, builds the
// settings and chooses the mode. On a parse exit nothing has been probed.
support::Result<StartUp, CommandLineExit> start_up(
    int argc, const char* const* argv, const ProbeSources& probe = system_probe_sources(),
    const EnvironmentLookup& environment = process_environment);

// The program's entry; returns the exit status.
int run_program(int argc, const char* const* argv);

}  // namespace updater_bootstrap
