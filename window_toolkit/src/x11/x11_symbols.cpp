#include "window_toolkit/src/x11/x11_symbols.hpp"

#include <dlfcn.h>

#include "window_toolkit/src/symbol_loader.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define WINDOW_TOOLKIT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WINDOW_TOOLKIT_ADDRESS_SANITIZER 1
#endif
#endif

namespace window_toolkit::x11 {

namespace {

X11Symbols xlib_table;
XcbSymbols xcb_table;
XkbX11Symbols xkb_x11_table;
bool loaded = false;

// Indices into the X11 back end's groups.
enum LibraryIndex : std::size_t {
  libx11 = 0,
  libxcursor = 1,
  libx11_xcb = 2,
  // 3: libXi is required by the probe; none of its functions is used.
  libxcb = 4,
  libxkbcommon_x11 = 6,
};

constexpr const char* xkb_x11_error =
    "Could not load the required symbols from libxkbcommon-x11.so.0 / libxkbcommon-x11.so";

}  // namespace

const X11Symbols& xlib() { return xlib_table; }
const XcbSymbols& xcb() { return xcb_table; }
const XkbX11Symbols& xkb_x11() { return xkb_x11_table; }
bool x11_symbols_loaded() { return loaded; }

support::Result<void, std::string> check_x11_symbols(const BackendLibraries& libraries) {
  loaded = false;
  X11Symbols x;
  XcbSymbols c;
  XkbX11Symbols k;
  std::string error;
  bool ok = true;
#define WINDOW_TOOLKIT_LOAD_FROM(index, table, name)                                       \
  ok = ok && load_function(libraries[index].handle(), libraries[index].file_name(), #name, \
                           table.name, error);
#define WINDOW_TOOLKIT_LOAD_X11(name) WINDOW_TOOLKIT_LOAD_FROM(libx11, x, name)
#define WINDOW_TOOLKIT_LOAD_XCURSOR(name) WINDOW_TOOLKIT_LOAD_FROM(libxcursor, x, name)
#define WINDOW_TOOLKIT_LOAD_X11_XCB(name) WINDOW_TOOLKIT_LOAD_FROM(libx11_xcb, x, name)
#define WINDOW_TOOLKIT_LOAD_XCB(name) WINDOW_TOOLKIT_LOAD_FROM(libxcb, c, name)
#define WINDOW_TOOLKIT_LOAD_XKB_X11(name) WINDOW_TOOLKIT_LOAD_FROM(libxkbcommon_x11, k, name)
  WINDOW_TOOLKIT_X11_FUNCTIONS(WINDOW_TOOLKIT_LOAD_X11)
  WINDOW_TOOLKIT_XCURSOR_FUNCTIONS(WINDOW_TOOLKIT_LOAD_XCURSOR)
  WINDOW_TOOLKIT_X11_XCB_FUNCTIONS(WINDOW_TOOLKIT_LOAD_X11_XCB)
  WINDOW_TOOLKIT_XCB_FUNCTIONS(WINDOW_TOOLKIT_LOAD_XCB)
  if (!ok) return support::fail(std::move(error));
  WINDOW_TOOLKIT_XKB_X11_FUNCTIONS(WINDOW_TOOLKIT_LOAD_XKB_X11)
  if (!ok) return support::fail(std::string(xkb_x11_error));
#undef WINDOW_TOOLKIT_LOAD_X11
#undef WINDOW_TOOLKIT_LOAD_XCURSOR
#undef WINDOW_TOOLKIT_LOAD_X11_XCB
#undef WINDOW_TOOLKIT_LOAD_XCB
#undef WINDOW_TOOLKIT_LOAD_XKB_X11
#undef WINDOW_TOOLKIT_LOAD_FROM
#if defined(WINDOW_TOOLKIT_ADDRESS_SANITIZER)
  // libX11 keeps per-process state (its locale loaders) reachable only from
  // its own data; once unloaded, LeakSanitizer reports it as a leak without
  // a module to suppress. Sanitized builds keep the library mapped.
  dlopen(libraries[libx11].file_name().c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
  xlib_table = x;
  xcb_table = c;
  xkb_x11_table = k;
  loaded = true;
  return {};
}

}  // namespace window_toolkit::x11
