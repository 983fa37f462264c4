#pragma once

// What the accessibility adapter posts into the event loop as user events.

#include <variant>

#include "src/gui/window_state.hpp"

namespace updater_bootstrap::gui {

enum class AccessibilityAction { Click, Focus, Other };

// The bridge wants a first tree.
struct InitialTreeRequested {};
struct ActionRequested {
  UiNodeId target = 0;
  AccessibilityAction action = AccessibilityAction::Other;
};
struct AccessibilityDeactivated {};

using AccessibilityRequest =
    std::variant<InitialTreeRequested, ActionRequested, AccessibilityDeactivated>;

}  // namespace updater_bootstrap::gui
