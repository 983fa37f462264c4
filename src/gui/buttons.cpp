/*
 * Hit-testing and keyboard focus for the visible buttons. Both walk visible_buttons in its order,
 * so the first match wins and Tab follows that order.
 */
#include "src/gui/buttons.hpp"

#include <algorithm>
#include <cstddef>

namespace updater_bootstrap::gui {

std::optional<UiNodeId> button_at(const std::optional<CursorPosition>& cursor,
                                  const SetupWindowApp& app) {
  if (!cursor || derived_state(app.state) == DerivedState::Completed) return std::nullopt;
  const WindowLayout layout = compute_layout(app);
  const double s = layout.scale;
  // Button geometry is in content units; scaling by layout.scale and adding the offset gives
  // window pixels, so a value of 10 at scale 2 with offset 5 lands at 25.
  const double top = ButtonGeometry::kTop * s + layout.offset_y;
  const double bottom = (ButtonGeometry::kTop + ButtonGeometry::kHeight) * s + layout.offset_y;
  for (const ButtonGeometry& button : visible_buttons(app.state)) {
    const double left = button.x * s + layout.offset_x;
    const double right = (button.x + button.width) * s + layout.offset_x;
    // Every comparison with a NaN is false, so such a cursor is never inside.
    if (left <= cursor->x && cursor->x < right && top <= cursor->y && cursor->y < bottom) {
      return button.id;
    }
  }
  return std::nullopt;
}

void cycle_focus(WindowState& state, bool backwards) {
  const auto buttons = visible_buttons(state);
  if (buttons.empty()) {
    state.focused = 0;
    return;
  }
  const std::size_t n = buttons.size();
  const auto found = std::find_if(buttons.begin(), buttons.end(),
                                  [&](const ButtonGeometry& b) { return b.id == state.focused; });
  // With no match (no focus, or a focused button that is now hidden), forwards starts at the first
  // button and backwards at the last.
  std::size_t next = backwards ? n - 1 : 0;
  if (found != buttons.end()) {
    const auto i = static_cast<std::size_t>(found - buttons.begin());
    // Adding n before subtracting keeps the unsigned index from wrapping below zero: from i = 0
    // with n = 2, backwards gives (0 + 1) % 2 = 1.
    next = backwards ? (i + n - 1) % n : (i + 1) % n;
  }
  state.focused = buttons[next].id;
}

}  // namespace updater_bootstrap::gui
