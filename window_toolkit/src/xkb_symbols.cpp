#include "window_toolkit/src/xkb_symbols.hpp"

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
#define WINDOW_TOOLKIT_LOAD(name) \
  ok = ok && load_function(handle, file_name, #name, filled.name, error);
  WINDOW_TOOLKIT_XKB_FUNCTIONS(WINDOW_TOOLKIT_LOAD)
  WINDOW_TOOLKIT_XKB_COMPOSE_FUNCTIONS(WINDOW_TOOLKIT_LOAD)
#undef WINDOW_TOOLKIT_LOAD
  if (!ok) {
    table = XkbSymbols{};
    loaded = false;
    return support::fail(std::move(error));
  }
  table = filled;
  loaded = true;
  return {};
}

}  // namespace window_toolkit
