#include "src/main/run_mode.hpp"

#include <cstdlib>

namespace updater_bootstrap {

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

RunMode choose_run_mode(bool no_gui, const EnvironmentLookup& environment) {
  if (no_gui) return RunMode::Terminal;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = environment(name);
    if (value && !value->empty()) return RunMode::SetupWindow;
  }
  return RunMode::Terminal;
}

}  // namespace updater_bootstrap
