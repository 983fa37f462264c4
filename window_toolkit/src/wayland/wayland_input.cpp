/*
 * Translates evdev codes from Wayland keyboard and pointer events into the toolkit's Key and
 * MouseButton values. Any code not listed becomes Other.
 */
#include "window_toolkit/src/wayland/wayland_input.hpp"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace window_toolkit::wayland {

Key key_from_evdev_code(std::uint32_t code) {
  switch (code) {
    // The main Enter key and the keypad Enter key both map to Key::Enter.
    case KEY_ENTER:
    case KEY_KPENTER:
      return Key::Enter;
    case KEY_SPACE:
      return Key::Space;
    case KEY_TAB:
      return Key::Tab;
    case KEY_ESC:
      return Key::Escape;
    default:
      return Key::Other;
  }
}

MouseButton button_from_evdev_code(std::uint32_t code) {
  switch (code) {
    case BTN_LEFT:
      return MouseButton::Left;
    case BTN_RIGHT:
      return MouseButton::Right;
    case BTN_MIDDLE:
      return MouseButton::Middle;
    default:
      return MouseButton::Other;
  }
}

}  // namespace window_toolkit::wayland
