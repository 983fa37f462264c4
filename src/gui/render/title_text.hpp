#pragma once

// The window's title for a title bar the window toolkit draws itself, in the
// content's text style.

#include <string>

#include "window_toolkit/src/event_loop.hpp"

namespace updater_bootstrap::gui::render {

class Renderer;

// The title at font size 14 on one line of a bar 300 logical pixels wide,
// centred, as coverage at `scale`; empty when it cannot be drawn.
window_toolkit::TitleImage draw_title_image(Renderer& renderer, const std::string& title,
                                            double scale);

}  // namespace updater_bootstrap::gui::render
