/*
 * Checks choose_run_mode against a table of no-GUI flags and fake environments, each passed
 * through a lookup lambda so no real environment variable is read. The table expects a setup
 * window only when no_gui is false and DISPLAY or WAYLAND_DISPLAY is present and non-empty.
 */
#include "src/main/run_mode.hpp"

#include <gtest/gtest.h>

#include <map>

namespace updater_bootstrap {
namespace {

struct ModeCase {
  bool no_gui;
  std::map<std::string, std::string> environment;
  RunMode expected;
};

TEST(RunModeTest, ChoosesWindowOnlyForANonEmptyDisplayWithoutNoGui) {
  const ModeCase cases[] = {
      {false, {}, RunMode::Terminal},
      {false, {{"DISPLAY", ":0"}}, RunMode::SetupWindow},
      {true, {{"DISPLAY", ":0"}}, RunMode::Terminal},
      {false, {{"DISPLAY", ""}}, RunMode::Terminal},
      {false, {{"WAYLAND_DISPLAY", "wayland-0"}}, RunMode::SetupWindow},
      {false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, RunMode::SetupWindow},
      {false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, RunMode::Terminal},
      {true, {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, RunMode::Terminal},
      // The value's encoding is not checked.
      {false, {{"DISPLAY", "\xff"}}, RunMode::SetupWindow},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const ModeCase& c = cases[i];
    // An absent name yields nullopt, which the table keeps distinct from a variable that is set
    // but empty.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.environment.find(name);
      if (it == c.environment.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(choose_run_mode(c.no_gui, lookup), c.expected) << "case " << i;
  }
}

}  // namespace
}  // namespace updater_bootstrap
