/*
 * Returns one function-local WaylandStats, created on first use.
 */
#include "window_toolkit/src/wayland/wayland_stats.hpp"

namespace window_toolkit::wayland {

WaylandStats& wayland_stats() {
  static WaylandStats stats;
  return stats;
}

}  // namespace window_toolkit::wayland
