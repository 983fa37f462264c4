/*
 * Turns the program's arguments into a CommandLine, or into a CommandLineExit holding the text,
 * stream and status the program should end with. CLI11 does the parsing. The release channel is
 * checked by parse_release_channel while CLI11 parses, and parsed again once parsing succeeds. The
 * repository URL keeps kDefaultRepositoryUrl unless it is given. When a required positional is
 * missing, the message names every missing one rather than CLI11's single name.
 */
#include "src/main/command_line.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/broken_invariant.hpp"

namespace updater_bootstrap {
namespace {

// CLI11 treats an empty returned string as success, so every value passes this check.
CLI::Validator accept_any_value() {
  return CLI::Validator([](std::string&) { return std::string(); }, "", "accept_any_value");
}

CLI::Validator validate_release_channel() {
  return CLI::Validator(
      [](std::string& value) {
        // The error's display text becomes CLI11's failure message, so an unknown channel ends
        // parsing as an ordinary parse error with that text.
        auto channel = updater_client::parse_release_channel(value);
        return channel ? std::string() : channel.error().display();
      },
      "", "validate_release_channel");
}

// CLI11 names only the first missing argument; name them all.
std::string missing_arguments_text(const std::vector<const CLI::Option*>& required) {
  std::string text;
  for (const CLI::Option* option : required) {
    if (option->count() == 0) text += option->get_name() + " is required\n";
  }
  // Empty when both positionals were counted; the caller then falls back to CLI11's own error
  // text.
  if (text.empty()) return text;
  return text + "Run with --help for more information.\n";
}

}  // namespace

support::Result<CommandLine, CommandLineExit> parse_command_line(int argc,
                                                                 const char* const* argv) {
  CLI::App app{"", std::string(kProgramName)};
  // The --version flag ends parsing through the catch below with exit code 0 and the version text
  // on the output stream.
  app.set_version_flag("--version", std::string(kProgramVersion));

  bool no_gui = false;
  std::string root_path;
  std::string channel_text;
  // Starts at the default and is overwritten only when the third positional is given.
  std::string repository_url(kDefaultRepositoryUrl);

  app.add_flag("--no-gui", no_gui, "Use terminal progress instead of opening a setup window");
  CLI::Option* root_option =
      app.add_option("root-path", root_path, "Path where Quillar will be installed to")
          ->required()
          ->check(accept_any_value());
  CLI::Option* channel_option =
      app.add_option("release-channel", channel_text, "One of mardelle, kestrin, ovrin or stavik")
          ->required()
          ->check(validate_release_channel());
  app.add_option("repository-url", repository_url, "URL of the Quillar updater service")
      ->capture_default_str()
      ->check(accept_any_value());

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes help and version texts to `out` and error texts to `err`, and returns the
    // status; 0 means help or version was asked for.
    const int code = app.exit(error, out, err);
    if (code == 0) return support::fail(CommandLineExit{0, true, out.str()});
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      // Both positionals are checked, so a command line missing both reports two lines, not one.
      std::string text = missing_arguments_text({root_option, channel_option});
      if (!text.empty()) return support::fail(CommandLineExit{1, false, std::move(text)});
    }
    return support::fail(CommandLineExit{1, false, err.str()});
  }

  // The validator already accepted this text, so failing here means parse_release_channel gave two
  // answers for one input.
  auto channel = updater_client::parse_release_channel(channel_text);
  if (!channel) {
    support::broken_invariant("release channel accepted by the parser does not parse");
  }
  return CommandLine{no_gui, std::move(root_path), *channel, std::move(repository_url)};
}

}  // namespace updater_bootstrap
