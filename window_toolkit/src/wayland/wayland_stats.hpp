#pragma once

// What the Wayland back end did, for tests and diagnostics: the presenter's
// frames and buffers and what the compositor offered. One loop per process,
// so the counters are the process's.

#include <cstdint>

namespace window_toolkit::wayland {

struct WaylandStats {
  std::uint64_t frames_presented = 0;  // buffers attached and committed
  std::uint64_t buffers_created = 0;   // wl_shm buffers made
  std::uint64_t buffers_released = 0;  // wl_buffer.release events
  std::uint64_t configures = 0;        // xdg_surface.configure events acknowledged
  std::uint32_t last_buffer_width = 0;
  std::uint32_t last_buffer_height = 0;
  std::int32_t last_buffer_scale = 1;
  bool server_side_decorations = false;  // xdg-decoration chose server side
  bool client_side_decorations = false;  // the last frame carried our title bar
  bool seat = false;                     // a wl_seat is bound
};

WaylandStats& wayland_stats();

}  // namespace window_toolkit::wayland
