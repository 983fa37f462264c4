/*
 * Loads the libxkbcommon main and compose functions from an already opened library handle into one
 * file-local table, all or nothing, and maps keysyms to the toolkit's few logical keys.
 */
#include "window_toolkit/src/xkb_symbols.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include "window_toolkit/src/symbol_loader.hpp"

namespace window_toolkit {

namespace {
XkbSymbols table;
bool loaded = false;
}  // namespace

const XkbSymbols& xkb() { return table; }

bool xkb_symbols_loaded() { return loaded; }

support::Result<void, std::string> load_xkb_symbols(void* handle, const std::string& file_name) {
  XkbSymbols filled;
  std::string error;
  bool ok = true;
// Because of `ok &&`, loading stops at the first symbol that fails, so `error` describes that one
// symbol.
#define WINDOW_TOOLKIT_LOAD(name) \
  ok = ok && load_function(handle, file_name, #name, filled.name, error);
  WINDOW_TOOLKIT_XKB_FUNCTIONS(WINDOW_TOOLKIT_LOAD)
  WINDOW_TOOLKIT_XKB_COMPOSE_FUNCTIONS(WINDOW_TOOLKIT_LOAD)
#undef WINDOW_TOOLKIT_LOAD
  if (!ok) {
    // A failed load also wipes any table filled earlier.
    table = XkbSymbols{};
    loaded = false;
    return support::fail(std::move(error));
  }
  // Only a complete set replaces the table.
  table = filled;
  loaded = true;
  return {};
}

Key logical_key_from_keysym(xkb_keysym_t keysym) {
  switch (keysym) {
    case XKB_KEY_Return:
    case XKB_KEY_KP_Enter:
      return Key::Enter;
    case XKB_KEY_space:
    case XKB_KEY_KP_Space:
      return Key::Space;
    case XKB_KEY_Tab:
    case XKB_KEY_ISO_Left_Tab:
    case XKB_KEY_KP_Tab:
      return Key::Tab;
    case XKB_KEY_Escape:
      return Key::Escape;
    default:
      return Key::Other;
  }
}

}  // namespace window_toolkit
