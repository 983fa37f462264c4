#pragma once

// How Wayland input maps onto the toolkit's keys and buttons.

#include <xkbcommon/xkbcommon.h>

#include <cstdint>

#include "window_toolkit/src/event_loop.hpp"

namespace window_toolkit::wayland {

// The logical key of an evdev key code, for a keyboard whose keymap could not
// be read.
Key key_from_evdev_code(std::uint32_t code);

// wl_pointer buttons are evdev codes: BTN_LEFT is Left.
MouseButton button_from_evdev_code(std::uint32_t code);

}  // namespace window_toolkit::wayland
