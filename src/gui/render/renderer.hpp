#pragma once

// The setup window's renderer: the text engine with its glyph cache and the
// animation frames, built once by the window's bring-up and used for every
// frame.

#include <memory>
#include <string>
#include <vector>

#include "src/gui/render/animation_frames.hpp"
#include "src/gui/render/glyph_cache.hpp"
#include "src/gui/render/pixmap.hpp"
#include "src/gui/render/text_engine.hpp"
#include "support/result.hpp"

namespace updater_bootstrap::gui::render {

class Renderer {
 public:
  // frames: exactly kAnimationFrameCount pixmaps of 160 x 160, in playing
  // order (checked by create_renderer).
  Renderer(TextEngine text, std::vector<Pixmap> frames);

  TextEngine& text() { return text_; }
  GlyphCache& glyphs() { return glyphs_; }
  const std::vector<Pixmap>& frames() const { return frames_; }

 private:
  TextEngine text_;
  GlyphCache glyphs_;
  std::vector<Pixmap> frames_;
};

// Fails with a text when the frames are not 22 pixmaps of 160 x 160.
support::Result<std::shared_ptr<Renderer>, std::string> create_renderer(TextEngine text,
                                                                        std::vector<Pixmap> frames);

}  // namespace updater_bootstrap::gui::render
