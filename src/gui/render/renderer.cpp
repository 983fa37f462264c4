/*
 * Builds the shared renderer only from an animation of kAnimationFrameCount square frames of
 * kAnimationFrameSize, and rejects any other set.
 */
#include "src/gui/render/renderer.hpp"

#include <algorithm>
#include <utility>

namespace updater_bootstrap::gui::render {

Renderer::Renderer(TextEngine text, std::vector<Pixmap> frames)
    : text_(std::move(text)), frames_(std::move(frames)) {}

support::Result<std::shared_ptr<Renderer>, std::string> create_renderer(
    TextEngine text, std::vector<Pixmap> frames) {
  // The count is checked first, so an empty or short vector fails without the per-frame size test.
  const bool frames_fit =
      frames.size() == kAnimationFrameCount &&
      std::all_of(frames.begin(), frames.end(), [](const Pixmap& frame) {
        return frame.width() == kAnimationFrameSize && frame.height() == kAnimationFrameSize;
      });
  if (!frames_fit) {
    return support::fail(std::string("The animation needs 22 frames of 160 x 160 pixels"));
  }
  return std::make_shared<Renderer>(std::move(text), std::move(frames));
}

}  // namespace updater_bootstrap::gui::render
