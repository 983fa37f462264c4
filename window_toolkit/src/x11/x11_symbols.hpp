#pragma once

// The functions of libX11, libXcursor, libX11-xcb, libxcb and
// libxkbcommon-x11 (with libxcb-xkb, reached through libxkbcommon-x11's
// handle) that the X11 back end uses, in process-wide tables filled from the
// probe's handles. Call them as `xcb().xcb_flush(connection)`.

#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <string>

#include "support/result.hpp"
#include "window_toolkit/src/library_probe.hpp"

namespace window_toolkit::x11 {

#define WINDOW_TOOLKIT_X11_FUNCTIONS(X) \
  X(XOpenDisplay)                       \
  X(XCloseDisplay)                      \
  X(XDefaultScreen)

#define WINDOW_TOOLKIT_XCURSOR_FUNCTIONS(X) X(XcursorLibraryLoadCursor)

#define WINDOW_TOOLKIT_X11_XCB_FUNCTIONS(X) \
  X(XGetXCBConnection)                      \
  X(XSetEventQueueOwner)

#define WINDOW_TOOLKIT_XCB_FUNCTIONS(X) \
  X(xcb_get_setup)                      \
  X(xcb_setup_roots_iterator)           \
  X(xcb_screen_next)                    \
  X(xcb_setup_pixmap_formats)           \
  X(xcb_setup_pixmap_formats_length)    \
  X(xcb_screen_allowed_depths_iterator) \
  X(xcb_depth_next)                     \
  X(xcb_depth_visuals_iterator)         \
  X(xcb_visualtype_next)                \
  X(xcb_generate_id)                    \
  X(xcb_create_window)                  \
  X(xcb_destroy_window)                 \
  X(xcb_map_window)                     \
  X(xcb_configure_window)               \
  X(xcb_unmap_window)                   \
  X(xcb_change_property)                \
  X(xcb_change_window_attributes)       \
  X(xcb_intern_atom)                    \
  X(xcb_intern_atom_reply)              \
  X(xcb_get_property)                   \
  X(xcb_get_property_reply)             \
  X(xcb_get_property_value)             \
  X(xcb_get_property_value_length)      \
  X(xcb_translate_coordinates)          \
  X(xcb_translate_coordinates_reply)    \
  X(xcb_create_gc)                      \
  X(xcb_free_gc)                        \
  X(xcb_put_image)                      \
  X(xcb_flush)                          \
  X(xcb_poll_for_event)                 \
  X(xcb_poll_for_queued_event)          \
  X(xcb_connection_has_error)           \
  X(xcb_get_file_descriptor)            \
  X(xcb_get_maximum_request_length)

#define WINDOW_TOOLKIT_XKB_X11_FUNCTIONS(X) \
  X(xkb_x11_setup_xkb_extension)            \
  X(xkb_x11_get_core_keyboard_device_id)    \
  X(xkb_x11_keymap_new_from_device)         \
  X(xkb_x11_state_new_from_device)          \
  X(xcb_xkb_select_events_aux)              \
  X(xcb_xkb_per_client_flags)               \
  X(xcb_xkb_per_client_flags_reply)

#define WINDOW_TOOLKIT_X11_POINTER(name) decltype(&::name) name = nullptr;

struct X11Symbols {
  WINDOW_TOOLKIT_X11_FUNCTIONS(WINDOW_TOOLKIT_X11_POINTER)
  WINDOW_TOOLKIT_XCURSOR_FUNCTIONS(WINDOW_TOOLKIT_X11_POINTER)
  WINDOW_TOOLKIT_X11_XCB_FUNCTIONS(WINDOW_TOOLKIT_X11_POINTER)
};

struct XcbSymbols {
  WINDOW_TOOLKIT_XCB_FUNCTIONS(WINDOW_TOOLKIT_X11_POINTER)
};

struct XkbX11Symbols {
  WINDOW_TOOLKIT_XKB_X11_FUNCTIONS(WINDOW_TOOLKIT_X11_POINTER)
};

// Valid after check_x11_symbols succeeded, while the libraries stay open.
const X11Symbols& xlib();
const XcbSymbols& xcb();
const XkbX11Symbols& xkb_x11();
bool x11_symbols_loaded();

// Fills the tables from the X11 back end's libraries (in the order of
// backend_library_groups). The X client libraries first, failing with the
// loader's text naming the missing symbol and its library; then
// libxkbcommon-x11, failing with its fixed text.
support::Result<void, std::string> check_x11_symbols(const BackendLibraries& libraries);

}  // namespace window_toolkit::x11
