#include "src/gui/accessibility_adapter.hpp"

#include <any>

#include "src/accessibility/bridge_adapter.hpp"
#include "src/gui/accessibility_events.hpp"

namespace updater_bootstrap::gui {

std::unique_ptr<AccessibilityAdapter> create_accessibility_adapter(
    const window_toolkit::Window& window, window_toolkit::EventLoopProxy proxy) {
  // Requests arrive on the bridge's thread and go on as user events.
  return accessibility::make_bridge_adapter(window, [proxy](AccessibilityRequest request) {
    try {
      proxy.send_event(std::any(std::move(request)));
    } catch (...) {
      // The request is dropped; the bridge's thread never sees an exception.
    }
  });
}

}  // namespace updater_bootstrap::gui
