#pragma once

// One frame of the setup window: drawn in software at the layout's scale and
// handed to the window's pixel presenter.

#include "src/gui/render/pixmap.hpp"
#include "src/gui/setup_window_app.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace updater_bootstrap::gui::render {

// The window's colours.
inline constexpr Rgba8 kBackgroundColour{40, 43, 48, 255};
inline constexpr Rgba8 kProgressTrackColour{255, 255, 255, 26};
inline constexpr Rgba8 kDownloadFillColour{115, 127, 141, 102};
inline constexpr Rgba8 kInstallFillColour{115, 127, 141, 255};
inline constexpr Rgba8 kInstallHighlightColour{255, 255, 255, 26};
inline constexpr Rgba8 kCancelButtonColour{60, 63, 70, 255};
inline constexpr Rgba8 kRetryButtonColour{88, 101, 242, 255};
inline constexpr Rgba8 kFocusLineColour{255, 255, 255, 255};

// Draws the app's state into its surface and presents it. A window of zero
// width or height draws nothing. On failure window_error is set to the
// failure's text and the loop is asked to end. The window, its surface and
// the renderer must exist.
void render_frame(SetupWindowApp& app, window_toolkit::ActiveEventLoop& loop);

// The same with the animation clock read at `now`.
void render_frame(SetupWindowApp& app, window_toolkit::ActiveEventLoop& loop, MonotonicInstant now);

}  // namespace updater_bootstrap::gui::render
