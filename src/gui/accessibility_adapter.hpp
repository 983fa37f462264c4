#pragma once

// The window's link to the desktop's accessibility bus. Its requests come
// back into the event loop as AccessibilityRequest user events. The program
// supplies the implementation (WindowEffects::create_accessibility_adapter).

#include <functional>
#include <memory>

#include "src/gui/window_state.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace updater_bootstrap::gui {

class AccessibilityAdapter {
 public:
  virtual ~AccessibilityAdapter() = default;
  // Sees every window event first, to follow the window's focus, position
  // and size.
  virtual void process_event(const window_toolkit::Window& window,
                             const window_toolkit::WindowEventKind& event) = 0;
  // Builds and publishes the whole tree, only while an accessibility client
  // is active or after the bridge asked for the initial tree.
  virtual void update_if_active(const WindowState& state, const WindowLayout& layout) = 0;
};

// Creates the adapter for the window, before the window is first shown; its
// requests go to the loop through the proxy.
using AccessibilityAdapterFactory = std::function<std::unique_ptr<AccessibilityAdapter>(
    const window_toolkit::Window& window, window_toolkit::EventLoopProxy proxy)>;

}  // namespace updater_bootstrap::gui
