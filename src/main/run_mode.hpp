#pragma once

#include <functional>
#include <optional>
#include <string>

namespace updater_bootstrap {

enum class RunMode {
  SetupWindow,
  Terminal,
};

// Reads one environment variable; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_environment(const char* name);

// Whether the display variable `name` is set to a non-empty value.
bool display_variable_set(const char* name, const EnvironmentLookup& environment);

// The setup window unless `no_gui` is given or neither DISPLAY nor
// WAYLAND_DISPLAY is set to a non-empty value.
RunMode choose_run_mode(bool no_gui, const EnvironmentLookup& environment = process_environment);

}  // namespace updater_bootstrap
