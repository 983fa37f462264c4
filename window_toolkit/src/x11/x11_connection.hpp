#pragma once

// State the X11 back end shares with its window and surface. Only used on the
// loop's thread. The connection stays open while the EventLoop lives; the
// window id is 0 once the window is gone.

#include <cstdint>
#include <string>

#include "window_toolkit/src/backend.hpp"
#include "window_toolkit/src/x11/x11_symbols.hpp"

namespace window_toolkit::x11 {

struct Atoms {
  xcb_atom_t wm_protocols = 0;
  xcb_atom_t wm_delete_window = 0;
  xcb_atom_t net_wm_name = 0;
  xcb_atom_t utf8_string = 0;
  xcb_atom_t motif_wm_hints = 0;
  xcb_atom_t net_wm_pid = 0;
};

struct Connection {
  Display* display = nullptr;
  xcb_connection_t* xcb = nullptr;
  xcb_screen_t* screen = nullptr;
  Atoms atoms;
  LoopSink* sink = nullptr;

  // The window, 0 when there is none.
  xcb_window_t window = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1;
  bool has_min_size = false;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
};

// "Lost the connection to the X server" with xcb's reason, or empty while
// the connection is fine.
std::string connection_error(xcb_connection_t* connection);

// Xft.dpi / 96 from the root window's RESOURCE_MANAGER string; 1 when unset
// or unreadable.
double read_scale_factor(const Connection& connection);

// Writes WM_NORMAL_HINTS from the connection's minimum size and scale.
void write_size_hints(const Connection& connection);

// After a change of the scale factor from `old_scale`: asks for the size
// that keeps the window's logical size. Resized follows with the answer.
void propose_scaled_size(const Connection& connection, double old_scale);

support::Result<std::unique_ptr<Window>, std::string> create_x11_window(
    std::shared_ptr<Connection> connection, const WindowAttributes& attributes);

}  // namespace window_toolkit::x11
