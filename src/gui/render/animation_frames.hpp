#pragma once

// The animation frames: cut from the PNG strip and premultiplied, and which
// one plays when.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/gui/render/pixmap.hpp"
#include "support/result.hpp"

namespace updater_bootstrap::gui::render {

inline constexpr std::size_t kAnimationFrameCount = 22;
inline constexpr std::uint32_t kAnimationFrameSize = 160;
inline constexpr std::chrono::milliseconds kAnimationFrameDuration{50};

// Decodes the strip (3520 x 160, frame 0 at the left) and cuts it into 22
// pixmaps of 160 x 160, each colour channel multiplied by alpha / 255 and
// rounded down. Errors: the PNG decoder's text, a strip of another size,
// "Could not allocate animation frame".
support::Result<std::vector<Pixmap>, std::string> decode_animation_frames(
    std::span<const std::uint8_t> png);

// (elapsed whole milliseconds / 50) mod 22; a negative time plays frame 0.
std::size_t animation_frame_index(std::chrono::milliseconds elapsed);

}  // namespace updater_bootstrap::gui::render
