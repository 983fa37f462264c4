#pragma once

// The setup window's renderer: the text engine with its glyph cache and the
// animation frames. Filled in by the drawing code.

namespace updater_bootstrap::gui::render {

class Renderer;

}  // namespace updater_bootstrap::gui::render
