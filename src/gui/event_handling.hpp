#pragma once

// The setup window's event handling: the window's creation when the loop
// starts, input, accessibility requests, and the waiting step that drains the
// installation thread's messages and paces redraws and the closing.

#include <chrono>
#include <string>

#include "src/gui/setup_window_app.hpp"
#include "support/result.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace updater_bootstrap::gui {

inline constexpr std::chrono::milliseconds kRedrawInterval{50};
// How long "Starting..." stays before the window closes itself.
inline constexpr std::chrono::milliseconds kCloseDelay{500};
inline constexpr int kCancelStatus = 130;

inline constexpr const char* kWindowTitle = "Quillar Setup";
// The window's identity to the desktop (Wayland app id, X11 WM_CLASS).
inline constexpr const char* kAppId = "quillar-setup";

// The event loop's callback.
void handle_event(SetupWindowApp& app, window_toolkit::Event event,
                  window_toolkit::ActiveEventLoop& loop);

// Creates the window hidden, its accessibility adapter and its surface, shows
// it and starts the installation. The error is the toolkit's or the
// presenter's text; the installation is then not started.
support::Result<void, std::string> create_window(SetupWindowApp& app,
                                                 window_toolkit::ActiveEventLoop& loop);

// A visible button's action: Cancel ends the process with 130, Retry starts
// a new installation. Hidden buttons and 0 do nothing.
void activate_button(SetupWindowApp& app, UiNodeId id, window_toolkit::ActiveEventLoop& loop);

// Before each sleep, once the window exists: the thread's messages drained
// without blocking, a redraw every 50 ms counted from now, the loop ended
// 500 ms after success, the loop told to sleep until the next frame.
void wait_step(SetupWindowApp& app, window_toolkit::ActiveEventLoop& loop);

void request_redraw(const SetupWindowApp& app);

// Publishes the tree when the window and the adapter exist.
void update_accessibility(SetupWindowApp& app);

}  // namespace updater_bootstrap::gui
