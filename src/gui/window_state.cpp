/*
 * Derives what the window shows from its state. derived_state picks one of three states,
 * visible_buttons and is_visible_button follow that choice, and layout_for scales and centres the
 * content for a window size.
 */
#include "src/gui/window_state.hpp"

#include <algorithm>
#include <cmath>

namespace updater_bootstrap::gui {

DerivedState derived_state(const WindowState& state) {
  // Completion is checked before the error, so a state holding both counts as Completed.
  if (state.completed) return DerivedState::Completed;
  if (state.error) return DerivedState::Paused;
  return DerivedState::InProgress;
}

WindowLayout layout_for(std::uint32_t width, std::uint32_t height, double scale_factor) {
  const double w = width;
  const double h = height;
  // fmin returns the other operand when one is not a number.
  const double s = std::fmin(std::fmin(scale_factor, w / kContentWidth), h / kContentHeight);
  return WindowLayout{
      .scale = s,
      .offset_x = (w - kContentWidth * s) / 2,
      .offset_y = (h - kContentHeight * s) / 2,
      .width = width,
      .height = height,
  };
}

std::vector<ButtonGeometry> visible_buttons(const WindowState& state) {
  switch (derived_state(state)) {
    case DerivedState::Completed:
      return {};
    case DerivedState::Paused:
      // The x and width values are in content units. Paused shows two 102-wide buttons starting at
      // 72 and 186, and in progress shows one 216-wide Cancel running from 72 to 288.
      return {ButtonGeometry{kCancelNode, 72, 102}, ButtonGeometry{kRetryNode, 186, 102}};
    case DerivedState::InProgress:
      return {ButtonGeometry{kCancelNode, 72, 216}};
  }
  return {};
}

bool is_visible_button(const WindowState& state, UiNodeId id) {
  const auto buttons = visible_buttons(state);
  return std::any_of(buttons.begin(), buttons.end(),
                     [id](const ButtonGeometry& button) { return button.id == id; });
}

}  // namespace updater_bootstrap::gui
