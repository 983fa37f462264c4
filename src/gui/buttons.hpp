#pragma once

// Which button lies under the cursor, and how the keyboard focus moves
// between the visible buttons.

#include <optional>

#include "src/gui/setup_window_app.hpp"
#include "src/gui/window_state.hpp"

namespace updater_bootstrap::gui {

// The first visible button whose window rectangle holds the cursor (left and
// top edges inside, right and bottom outside); none without a cursor, when
// completed, or for a coordinate that is not a number. The window must exist.
std::optional<UiNodeId> button_at(const std::optional<CursorPosition>& cursor,
                                  const SetupWindowApp& app);

// The next visible button (the previous one when `backwards`), wrapping; from
// no or a hidden focus, the first (the last). Completed: no focus.
void cycle_focus(WindowState& state, bool backwards);

}  // namespace updater_bootstrap::gui
