#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_bootstrap {

inline constexpr std::string_view kProgramName = "updater_bootstrap";
inline constexpr std::string_view kProgramVersion = "0.1.0";
inline constexpr std::string_view kDefaultRepositoryUrl = "https://updates.quillar.app/";

// The command line's values, taken as given.
struct CommandLine {
  bool no_gui = false;
  std::string root_path;
  updater_client::ReleaseChannel release_channel = updater_client::ReleaseChannel::MARDELLE;
  std::string repository_url;

  bool operator==(const CommandLine&) const = default;
};

// The parser ends the program instead: help and version texts go to
// standard output with status 0, every other parse error to standard error
// with status 1.
struct CommandLineExit {
  int status = 1;
  bool to_stdout = false;
  std::string text;

  bool operator==(const CommandLineExit&) const = default;
};

support::Result<CommandLine, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace updater_bootstrap
