#pragma once

// The accessibility adapter of the setup window over our AT-SPI2 bridge.

#include <memory>

#include "src/accessibility/atspi_bridge.hpp"
#include "src/gui/accessibility_adapter.hpp"

namespace updater_bootstrap::accessibility {

// Requests reach `sink` on the bridge's thread. Without a session bus the
// adapter does nothing.
std::unique_ptr<gui::AccessibilityAdapter> make_bridge_adapter(const window_toolkit::Window& window,
                                                               RequestSink sink);

// The setup window's adapter (a gui::AccessibilityAdapterFactory): requests
// go on into the event loop as user events through the proxy.
std::unique_ptr<gui::AccessibilityAdapter> create_window_adapter(
    const window_toolkit::Window& window, window_toolkit::EventLoopProxy proxy);

}  // namespace updater_bootstrap::accessibility
