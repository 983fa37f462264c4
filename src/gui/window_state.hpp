#pragma once

// What the setup window shows, and where its content sits in the window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/progress/progress.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_bootstrap::gui {

// Shared by the buttons, the focus and the accessibility tree. As a focus
// value, 0 means that no button has the focus.
using UiNodeId = std::uint64_t;
inline constexpr UiNodeId kWindowNode = 0;
inline constexpr UiNodeId kStatusNode = 1;
inline constexpr UiNodeId kProgressBarNode = 2;
inline constexpr UiNodeId kCancelNode = 3;
inline constexpr UiNodeId kRetryNode = 4;
inline constexpr UiNodeId kErrorMessageNode = 5;

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct CompletedInstall {
  updater_client::HostVersionTriple version;
  MonotonicInstant at;
};

struct WindowState {
  ProgressSummary summary = checking_summary();
  // Present: the last installation failed with this text and is paused.
  std::optional<std::string> error;
  std::optional<CompletedInstall> completed;
  UiNodeId focused = 0;
};

enum class DerivedState { Completed, Paused, InProgress };
DerivedState derived_state(const WindowState& state);

struct WindowLayout {
  double scale = 1;
  double offset_x = 0;
  double offset_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The content area, in content units.
inline constexpr double kContentWidth = 360;
inline constexpr double kContentHeight = 380;

// The layout of a window of inner size w x h physical pixels at scale
// factor f: the content shrinks with the window but never grows beyond f,
// and is centred.
WindowLayout layout_for(std::uint32_t width, std::uint32_t height, double scale_factor);

// One button's rectangle in content units.
struct ButtonGeometry {
  UiNodeId id = 0;
  double x = 0;
  double width = 0;
  static constexpr double kTop = 324;
  static constexpr double kHeight = 32;
};

// None when completed; Cancel and Retry when paused; Cancel alone otherwise.
std::vector<ButtonGeometry> visible_buttons(const WindowState& state);

bool is_visible_button(const WindowState& state, UiNodeId id);

}  // namespace updater_bootstrap::gui
