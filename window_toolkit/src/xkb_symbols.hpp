#pragma once

// The functions of libxkbcommon that both back ends use, reached through one
// process-wide table filled from the probe's handle (never linked). Call them
// as `xkb().xkb_state_new(keymap)`. To use another function, add it to one of
// the lists below: it is then loaded and checked with the rest.

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <string>

#include "support/result.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace window_toolkit {

#define WINDOW_TOOLKIT_XKB_FUNCTIONS(X) \
  X(xkb_context_new)                    \
  X(xkb_context_unref)                  \
  X(xkb_keymap_new_from_string)         \
  X(xkb_keymap_new_from_names)          \
  X(xkb_keymap_unref)                   \
  X(xkb_keymap_key_repeats)             \
  X(xkb_keymap_mod_get_index)           \
  X(xkb_state_new)                      \
  X(xkb_state_unref)                    \
  X(xkb_state_get_keymap)               \
  X(xkb_state_update_mask)              \
  X(xkb_state_update_key)               \
  X(xkb_state_key_get_one_sym)          \
  X(xkb_state_key_get_syms)             \
  X(xkb_state_key_get_utf8)             \
  X(xkb_state_mod_name_is_active)       \
  X(xkb_state_mod_index_is_active)      \
  X(xkb_state_serialize_mods)

#define WINDOW_TOOLKIT_XKB_COMPOSE_FUNCTIONS(X) \
  X(xkb_compose_table_new_from_locale)          \
  X(xkb_compose_table_unref)                    \
  X(xkb_compose_state_new)                      \
  X(xkb_compose_state_unref)                    \
  X(xkb_compose_state_feed)                     \
  X(xkb_compose_state_reset)                    \
  X(xkb_compose_state_get_status)               \
  X(xkb_compose_state_get_one_sym)

#define WINDOW_TOOLKIT_DECLARE_POINTER(name) decltype(&::name) name = nullptr;

struct XkbSymbols {
  WINDOW_TOOLKIT_XKB_FUNCTIONS(WINDOW_TOOLKIT_DECLARE_POINTER)
  WINDOW_TOOLKIT_XKB_COMPOSE_FUNCTIONS(WINDOW_TOOLKIT_DECLARE_POINTER)
};

// The process's table. Valid after load_xkb_symbols succeeded, while the
// library stays open.
const XkbSymbols& xkb();

// Fills the table from an opened libxkbcommon, main and compose functions.
// On failure the table is cleared and the error names the first missing
// symbol.
support::Result<void, std::string> load_xkb_symbols(void* handle, const std::string& file_name);

// Whether the table is filled.
bool xkb_symbols_loaded();

// The logical key of a keysym, for both back ends: Shift+Tab (ISO_Left_Tab)
// is Tab, the keypad's Enter, Space and Tab count as theirs.
Key logical_key_from_keysym(xkb_keysym_t keysym);

}  // namespace window_toolkit
