#pragma once

// What the drawing tests share: renderers over the system fonts with real or
// synthetic animation frames.

#include <memory>
#include <vector>

#include "src/gui/render/animation_frames.hpp"
#include "src/gui/render/animation_strip.hpp"
#include "src/gui/render/renderer.hpp"

namespace updater_bootstrap::gui::render {

// n opaque 160 x 160 frames; frame i is red (10 i + 20), green 200, blue 0.
inline std::vector<Pixmap> solid_frames(std::size_t n) {
  std::vector<Pixmap> frames;
  for (std::size_t i = 0; i < n; ++i) {
    auto frame = Pixmap::create(kAnimationFrameSize, kAnimationFrameSize);
    frame->fill(Rgba8{static_cast<std::uint8_t>(10 * i + 20), 200, 0, 255});
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// The embedded artwork unless frames are given; null on failure.
inline std::shared_ptr<Renderer> make_test_renderer(std::vector<Pixmap> frames = {}) {
  if (frames.empty()) {
    auto decoded = decode_animation_frames(animation_strip_png());
    if (!decoded) return nullptr;
    frames = std::move(*decoded);
  }
  auto engine = create_text_engine();
  if (!engine) return nullptr;
  auto renderer = create_renderer(std::move(*engine), std::move(frames));
  return renderer ? *renderer : nullptr;
}

}  // namespace updater_bootstrap::gui::render
