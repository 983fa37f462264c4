/*
 * Chooses the terminal or the setup window from the --no-gui flag and the display variables, read
 * through an environment lookup that callers can replace.
 */
#include "src/main/run_mode.hpp"

#include <cstdlib>

namespace updater_bootstrap {

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  // An empty but set variable comes back as "", which display_variable_set treats like an unset
  // one.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool display_variable_set(const char* name, const EnvironmentLookup& environment) {
  const auto value = environment(name);
  return value && !value->empty();
}

RunMode choose_run_mode(bool no_gui, const EnvironmentLookup& environment) {
  // The flag decides before any variable is looked up.
  if (no_gui) return RunMode::Terminal;
  // Either variable alone is enough for the setup window.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (display_variable_set(name, environment)) return RunMode::SetupWindow;
  }
  return RunMode::Terminal;
}

}  // namespace updater_bootstrap
