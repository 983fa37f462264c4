#pragma once

// The setup window's animation artwork, compiled into the program: a PNG of
// 22 frames of 160 x 160 pixels side by side (drawn by
// tools/make_animation_strip.py).

#include <cstdint>
#include <span>

namespace updater_bootstrap::gui::render {

std::span<const std::uint8_t> animation_strip_png();

}  // namespace updater_bootstrap::gui::render
