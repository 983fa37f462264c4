/*
 * Checks the pure translation functions of the Wayland input code: xkb keysyms and raw evdev key
 * codes become the toolkit's logical Key, and evdev pointer button codes become MouseButton. Each
 * table mixes keys that must map with ones that must fall through to Other.
 */
#include "window_toolkit/src/wayland/wayland_input.hpp"
#include "window_toolkit/src/xkb_symbols.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace window_toolkit::wayland {
namespace {

TEST(WaylandInput, KeysymsMapToTheLogicalKeys) {
  const struct {
    xkb_keysym_t keysym;
    Key key;
  } cases[] = {
      {XKB_KEY_Return, Key::Enter},     {XKB_KEY_KP_Enter, Key::Enter},
      {XKB_KEY_space, Key::Space},      {XKB_KEY_Tab, Key::Tab},
      {XKB_KEY_ISO_Left_Tab, Key::Tab},  // Shift+Tab
      {XKB_KEY_Escape, Key::Escape},    {XKB_KEY_a, Key::Other},
      {XKB_KEY_Shift_L, Key::Other},    {XKB_KEY_NoSymbol, Key::Other},
  };
  // Streaming the keysym labels a failing expectation with the input value that went wrong.
  for (const auto& c : cases) EXPECT_EQ(logical_key_from_keysym(c.keysym), c.key) << c.keysym;
}

TEST(WaylandInput, EvdevCodesMapToTheLogicalKeysWithoutAKeymap) {
  const struct {
    std::uint32_t code;
    Key key;
  } cases[] = {
      {KEY_ENTER, Key::Enter}, {KEY_KPENTER, Key::Enter}, {KEY_SPACE, Key::Space},
      {KEY_TAB, Key::Tab},     {KEY_ESC, Key::Escape},    {KEY_A, Key::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(key_from_evdev_code(c.code), c.key) << c.code;
}

TEST(WaylandInput, PointerButtonsAreEvdevCodes) {
  EXPECT_EQ(button_from_evdev_code(BTN_LEFT), MouseButton::Left);
  EXPECT_EQ(button_from_evdev_code(BTN_RIGHT), MouseButton::Right);
  EXPECT_EQ(button_from_evdev_code(BTN_MIDDLE), MouseButton::Middle);
  EXPECT_EQ(button_from_evdev_code(BTN_SIDE), MouseButton::Other);
  // Zero is no button code at all and still yields Other rather than failing.
  EXPECT_EQ(button_from_evdev_code(0), MouseButton::Other);
}

}  // namespace
}  // namespace window_toolkit::wayland
