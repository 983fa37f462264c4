/*
 * Tests that the bridge adapter stays idle without a usable session bus address. One test checks
 * session_bus_configured against a table of DBUS_SESSION_BUS_ADDRESS values; the other builds an
 * adapter on a disabled address and counts the requests it posts. The fixture saves the variable
 * before each test and restores or unsets it afterwards, so the cases may change it freely.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "src/accessibility/bridge_adapter.hpp"

namespace updater_bootstrap::accessibility {
namespace {

// A window with a fixed size, scale 1 and origin position whose surface creation always fails,
// enough for the adapter to be built and fed events without a display.
class StandInWindow final : public window_toolkit::Window {
 public:
  window_toolkit::PhysicalSize inner_size() const override { return {360, 380}; }
  double scale_factor() const override { return 1; }
  std::optional<window_toolkit::PhysicalPosition> inner_position() const override {
    return window_toolkit::PhysicalPosition{0, 0};
  }
  void set_visible(bool) override {}
  void request_redraw() override {}
  support::Result<std::unique_ptr<window_toolkit::Surface>, std::string> create_surface() override {
    return tl::unexpected(std::string("none"));
  }
};

class SessionBusVariable : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  static void set(const std::optional<std::string>& value) {
    if (value) {
      setenv("DBUS_SESSION_BUS_ADDRESS", value->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  // Empty when the variable was unset at SetUp, so TearDown unsets it again instead of leaving an
  // empty value behind.
  std::optional<std::string> saved_;
};

TEST_F(SessionBusVariable, ConfiguredOnlyWithARealAddress) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"", false},
      {"disabled:", false},
      {"disabled:reason=tests", false},
      {"unix:path=/run/user/1000/bus", true},
      {"unixexec:path=/bin/sh,argv1=-c,argv2=id", false},
      {"tcp:host=127.0.0.1,port=4000", false},
  };
  for (const auto& [value, configured] : cases) {
    set(value);
    // Prints "(unset)" for the nullopt row so a failure names the row that broke.
    EXPECT_EQ(session_bus_configured(), configured) << value.value_or("(unset)");
  }
}

TEST_F(SessionBusVariable, WithoutASessionBusTheAdapterDoesNothing) {
  set("disabled:");
  StandInWindow window;
  int requests = 0;
  // Each request the adapter would post bumps the counter; with no bus it must post none across a
  // focus event, a tree update and its own destruction.
  auto adapter = make_bridge_adapter(window, [&](gui::AccessibilityRequest) { ++requests; });
  adapter->process_event(window, window_toolkit::window_event::Focused{false});
  adapter->update_if_active(gui::WindowState{}, gui::layout_for(360, 380, 1));
  adapter.reset();
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace updater_bootstrap::accessibility
