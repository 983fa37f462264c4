#pragma once

// The Wayland back end's connection: the display, the globals it binds, the
// seat's pointer and keyboard, the outputs and their scales, and the one
// window's protocol state. Used only on the loop's thread.

#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "window_toolkit/src/backend.hpp"
#include "window_toolkit/src/decorations.hpp"
#include "window_toolkit/src/wayland/wayland_client.h"
#include "window_toolkit/src/wayland/wayland_shm.hpp"
#include "window_toolkit/src/wayland/wayland_stats.hpp"
#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace window_toolkit::wayland {

class WaylandConnection;

struct Output {
  WaylandConnection* connection = nullptr;
  std::uint32_t name = 0;
  wl_output* output = nullptr;
  std::int32_t scale = 1;
  std::int32_t pending_scale = 1;
};

// The protocol state of the window, shared by the Window and its Surface (a
// Surface may outlive its Window: `alive` then turns false).
struct WindowCore {
  WaylandConnection* connection = nullptr;
  bool alive = true;
  wl_surface* surface = nullptr;
  xdg_surface* xdg = nullptr;
  xdg_toplevel* toplevel = nullptr;
  zxdg_toplevel_decoration_v1* decoration = nullptr;
  // Shown: the initial commit was made and no null buffer since.
  bool visible = false;
  // The compositor configured the surface since its initial commit: buffers
  // may be attached.
  bool configured = false;
  // A redraw was asked for before buffers could be attached.
  bool redraw_pending = false;
  // Surface-local size and the pending configure's size (0 = ours to pick).
  std::int32_t logical_width = 0;
  std::int32_t logical_height = 0;
  std::int32_t configure_width = 0;
  std::int32_t configure_height = 0;
  std::int32_t scale = 1;
  std::int32_t committed_buffer_scale = 1;
  std::vector<wl_output*> entered_outputs;

  // Decorations: asked for, and whether the compositor draws them. Where it
  // does not, the toolkit draws a title bar above the content: the surface
  // is then the frame, and the sizes above are the content's.
  bool decorated = false;
  bool server_side = false;
  bool resizable = true;
  // The toplevel's states, as of the last configure (pending until then).
  bool maximized = false;
  bool fullscreen = false;
  bool activated = false;
  bool pending_maximized = false;
  bool pending_fullscreen = false;
  bool pending_activated = false;
  // The content's size before it was maximized or made full screen.
  std::int32_t restore_width = 0;
  std::int32_t restore_height = 0;
  // The frame's geometry and minimum size last sent (logical pixels).
  std::int32_t geometry_width = 0;
  std::int32_t geometry_height = 0;
  std::int32_t min_width = 0;
  std::int32_t min_height = 0;
  std::int32_t sent_min_height = -1;
  std::string title;
  TitleRasterizer title_rasterizer;
  TitleImage title_image;
  double title_image_scale = 0;
  FrameInput frame_input;

  bool client_side() const { return decorated && !server_side && !fullscreen; }
  // The bar's height in surface-local pixels, 0 without one.
  std::int32_t bar_height() const { return client_side() ? kTitleBarHeight : 0; }
};

class WaylandConnection final : public Backend {
 public:
  static support::Result<std::unique_ptr<WaylandConnection>, std::string> connect(LoopSink& sink);
  ~WaylandConnection() override;

  int fd() const override;
  support::Result<void, std::string> dispatch() override;
  support::Result<void, std::string> prepare_poll() override;
  support::Result<void, std::string> after_poll(short revents) override;
  support::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override;

  LoopSink& sink() { return sink_; }
  wl_compositor* compositor() const { return compositor_; }
  std::uint32_t compositor_version() const { return compositor_version_; }
  wl_shm* shm() const { return shm_; }
  xdg_wm_base* wm_base() const { return wm_base_; }
  zxdg_decoration_manager_v1* decoration_manager() const { return decoration_manager_; }
  WaylandStats& stats() { return wayland_stats(); }

  // The window, while it lives.
  void attach_window(WindowCore* window) { window_ = window; }
  void detach_window(WindowCore* window);
  // Recomputes the window's scale from the outputs it has entered and
  // reports a change (ScaleFactorChanged, then Resized).
  void update_window_scale();

  // Registry, output, seat, pointer and keyboard events.
  void on_global(wl_registry* registry, std::uint32_t name, const char* interface,
                 std::uint32_t version);
  void on_global_remove(std::uint32_t name);
  void on_output_done(Output& output);
  void on_seat_capabilities(std::uint32_t capabilities);
  void on_pointer_enter(std::uint32_t serial, wl_surface* surface, wl_fixed_t x, wl_fixed_t y);
  void on_pointer_leave(wl_surface* surface);
  void on_pointer_motion(wl_fixed_t x, wl_fixed_t y);
  void on_pointer_button(std::uint32_t serial, std::uint32_t time, std::uint32_t button,
                         std::uint32_t state);
  void on_keymap(std::uint32_t format, int fd, std::uint32_t size);
  void on_keyboard_enter(wl_surface* surface);
  void on_keyboard_leave(wl_surface* surface);
  void on_key(std::uint32_t key, std::uint32_t state);
  void on_modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                    std::uint32_t group);

 private:
  explicit WaylandConnection(LoopSink& sink) : sink_(sink) {}
  std::string connection_error() const;
  // wl_display_roundtrip that gives up at the deadline.
  support::Result<void, std::string> roundtrip_before(
      std::chrono::steady_clock::time_point deadline);
  void release_pointer();
  void release_keyboard();
  void clear_keymap();
  bool is_window_surface(wl_surface* surface) const;
  // Shows our arrow while the pointer is over the window.
  void set_cursor(std::uint32_t serial);
  // The scale the window starts at: the outputs' when they all share one.
  std::int32_t initial_scale() const;
  // What the decorations' pointer routing produced.
  void apply_frame_outcome(FrameOutcome outcome, std::uint32_t serial);

  LoopSink& sink_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  std::uint32_t compositor_version_ = 0;
  wl_shm* shm_ = nullptr;
  xdg_wm_base* wm_base_ = nullptr;
  zxdg_decoration_manager_v1* decoration_manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::uint32_t seat_name_ = 0;
  wl_pointer* pointer_ = nullptr;
  wl_keyboard* keyboard_ = nullptr;
  wl_surface* cursor_surface_ = nullptr;
  std::unique_ptr<ShmMemory> cursor_memory_;
  std::int32_t cursor_scale_ = 0;
  std::vector<std::unique_ptr<Output>> outputs_;
  xkb_context* xkb_context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* xkb_state_ = nullptr;
  ModifiersState modifiers_;
  bool pointer_inside_ = false;
  // Surface-local, for the window menu.
  double pointer_x_ = 0;
  double pointer_y_ = 0;
  bool keyboard_focus_ = false;
  WindowCore* window_ = nullptr;
};

}  // namespace window_toolkit::wayland
