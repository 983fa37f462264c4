/*
 * Connects to the Wayland compositor, binds the globals the window needs, and turns seat, output
 * and keyboard-map events into window events posted to the LoopSink. Each free listener function
 * casts its user data back to the connection, or to an Output, and forwards to a member.
 * prepare_poll, a poll on fd(), after_poll and dispatch form one read cycle: prepare_poll leaves a
 * read prepared that after_poll must complete or cancel. At most one window, window_, is tracked.
 * Pointer and keyboard events count only for its surface, and its scale follows the largest scale
 * of the outputs it has entered.
 */
#include "window_toolkit/src/wayland/wayland_connection.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "window_toolkit/src/scale.hpp"
#include "window_toolkit/src/wayland/wayland_input.hpp"
#include "window_toolkit/src/wayland/wayland_symbols.hpp"
#include "window_toolkit/src/xkb_symbols.hpp"

namespace window_toolkit::wayland {

namespace {

// Highest versions whose events the listeners below handle.
constexpr std::uint32_t kCompositorVersion = 4;  // damage_buffer
constexpr std::uint32_t kShmVersion = 1;
constexpr std::uint32_t kWmBaseVersion = 2;
constexpr std::uint32_t kSeatVersion = 5;
constexpr std::uint32_t kOutputVersion = 2;  // scale and done
constexpr std::uint32_t kDecorationVersion = 1;

// The library's last message (a protocol error's text, for one), kept for
// our error texts instead of going to standard error.
std::string& last_library_message() {
  // A single function-local message is shared by every connection and overwritten by each library
  // log call; connection_error appends it only to protocol errors.
  static std::string message;
  return message;
}

// vsnprintf truncates text beyond 511 bytes. Trailing newlines are stripped so the message reads
// cleanly inside the parentheses of an error text.
void keep_library_message(const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string& message = last_library_message();
  message = text;
  while (!message.empty() && message.back() == '\n') message.pop_back();
}

// The registry, seat, pointer and keyboard listeners are all added with the connection as user
// data; this reverses that cast.
WaylandConnection& connection_of(void* data) { return *static_cast<WaylandConnection*>(data); }

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
  connection_of(data).on_global(registry, name, interface, version);
}

void registry_global_remove(void* data, wl_registry*, std::uint32_t name) {
  connection_of(data).on_global_remove(name);
}

// data is the local done flag of roundtrip_before. The callback is destroyed here once it fires,
// so roundtrip_before destroys it itself only while done is still false.
void sync_done(void* data, wl_callback* callback, std::uint32_t) {
  *static_cast<bool*>(data) = true;
  wl_callback_destroy(callback);
}

const wl_callback_listener sync_listener = {.done = sync_done};

const wl_registry_listener registry_listener = {
    .global = registry_global,
    .global_remove = registry_global_remove,
};

// Each ping is answered at once; the pong leaves with the next flush.
void wm_base_ping(void*, xdg_wm_base* wm_base, std::uint32_t serial) {
  xdg_wm_base_pong(wm_base, serial);
}

const xdg_wm_base_listener wm_base_listener = {.ping = wm_base_ping};

// Output listeners get the Output itself as user data (set in on_global), so the Output carries
// its own pointer back to the connection.
Output& output_of(void* data) { return *static_cast<Output*>(data); }

// Geometry and mode are ignored: only the scale feeds window sizes.
void output_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                     std::int32_t, const char*, const char*, std::int32_t) {}
void output_mode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
// done closes a batch of output properties, and a scale takes effect only here.
void output_done(void* data, wl_output*) {
  Output& output = output_of(data);
  output.connection->on_output_done(output);
}
// Kept raw and unapplied until done; on_output_done clamps it.
void output_scale(void* data, wl_output*, std::int32_t factor) {
  output_of(data).pending_scale = factor;
}
// Ignored, but the listener table needs an entry for every event.
void output_name(void*, wl_output*, const char*) {}
void output_description(void*, wl_output*, const char*) {}

const wl_output_listener output_listener = {
    .geometry = output_geometry,
    .mode = output_mode,
    .done = output_done,
    .scale = output_scale,
    .name = output_name,
    .description = output_description,
};

// Capabilities can arrive again with bits added or removed; on_seat_capabilities creates or
// releases the pointer and keyboard to match.
void seat_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  connection_of(data).on_seat_capabilities(capabilities);
}
void seat_name(void*, wl_seat*, const char*) {}

const wl_seat_listener seat_listener = {
    .capabilities = seat_capabilities,
    .name = seat_name,
};

// The enter serial is passed on because wl_pointer_set_cursor must quote it.
void pointer_enter(void* data, wl_pointer*, std::uint32_t serial, wl_surface* surface, wl_fixed_t x,
                   wl_fixed_t y) {
  connection_of(data).on_pointer_enter(serial, surface, x, y);
}
void pointer_leave(void* data, wl_pointer*, std::uint32_t, wl_surface* surface) {
  connection_of(data).on_pointer_leave(surface);
}
void pointer_motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
  connection_of(data).on_pointer_motion(x, y);
}
void pointer_button(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t time,
                    std::uint32_t button, std::uint32_t state) {
  connection_of(data).on_pointer_button(serial, time, button, state);
}
// Scrolling is not reported, and events are posted as they arrive without waiting for frame, so
// these are ignored.
void pointer_axis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void pointer_frame(void*, wl_pointer*) {}
void pointer_axis_source(void*, wl_pointer*, std::uint32_t) {}
void pointer_axis_stop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void pointer_axis_discrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void pointer_axis_value120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}

const wl_pointer_listener pointer_listener = {
    .enter = pointer_enter,
    .leave = pointer_leave,
    .motion = pointer_motion,
    .button = pointer_button,
    .axis = pointer_axis,
    .frame = pointer_frame,
    .axis_source = pointer_axis_source,
    .axis_stop = pointer_axis_stop,
    .axis_discrete = pointer_axis_discrete,
    .axis_value120 = pointer_axis_value120,
};

// Ownership of fd passes to on_keymap, which closes it on every path.
void keyboard_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                     std::uint32_t size) {
  connection_of(data).on_keymap(format, fd, size);
}
void keyboard_enter(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface, wl_array*) {
  connection_of(data).on_keyboard_enter(surface);
}
void keyboard_leave(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface) {
  connection_of(data).on_keyboard_leave(surface);
}
// Serial and time are dropped; key is an evdev code.
void keyboard_key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                  std::uint32_t state) {
  connection_of(data).on_key(key, state);
}
void keyboard_modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                        std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
  connection_of(data).on_modifiers(depressed, latched, locked, group);
}
// Repeats are the client's to make; the setup window ignores them.
void keyboard_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

const wl_keyboard_listener keyboard_listener = {
    .keymap = keyboard_keymap,
    .enter = keyboard_enter,
    .leave = keyboard_leave,
    .key = keyboard_key,
    .modifiers = keyboard_modifiers,
    .repeat_info = keyboard_repeat_info,
};

// The pointer's arrow: X outline, . fill, blank transparent; the hot spot
// is the top left corner.
// clang-format off
constexpr const char* kArrow[] = {
    "X           ",
    "XX          ",
    "X.X         ",
    "X..X        ",
    "X...X       ",
    "X....X      ",
    "X.....X     ",
    "X......X    ",
    "X.......X   ",
    "X........X  ",
    "X.........X ",
    "X......XXXXX",
    "X...X..X    ",
    "X..XX..X    ",
    "X.X  X..X   ",
    "XX   X..X   ",
    "X     X..X  ",
    "      X..X  ",
    "       XX   ",
};
// clang-format on
constexpr std::uint32_t kArrowWidth = 12;
// 19 rows. Every row must hold kArrowWidth (12) characters, because draw_arrow indexes the strings
// by x / scale.
constexpr std::uint32_t kArrowHeight = sizeof kArrow / sizeof kArrow[0];

// Premultiplied ARGB8888, each arrow pixel `scale` x `scale`.
void draw_arrow(std::uint32_t* pixels, std::uint32_t scale) {
  // The image is 12*scale by 19*scale pixels, the size of the shm buffer set_cursor creates; at
  // scale 2 that is 24 x 38.
  const std::uint32_t width = kArrowWidth * scale;
  for (std::uint32_t y = 0; y < kArrowHeight * scale; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Integer division maps each output pixel back to its cell: at scale 2, pixel (5, 3) reads
      // row 1, column 2.
      const char cell = kArrow[y / scale][x / scale];
      // Alpha is only ever 0 or 255, so these plain values are already premultiplied.
      pixels[y * width + x] = cell == 'X' ? 0xFF000000u : cell == '.' ? 0xFFFFFFFFu : 0u;
    }
  }
}

// Binds at the lower of the offered version and the highest the listeners handle, so no events of
// later versions arrive: a seat offered at 9 is bound at kSeatVersion, 5.
template <class T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface& interface,
        std::uint32_t offered, std::uint32_t highest) {
  return static_cast<T*>(wl_registry_bind(registry, name, &interface, std::min(offered, highest)));
}

}  // namespace

support::Result<std::unique_ptr<WaylandConnection>, std::string> WaylandConnection::connect(
    LoopSink& sink) {
  std::unique_ptr<WaylandConnection> connection(new WaylandConnection(sink));
  // Installed before connecting so that messages from the connection itself are kept; the handler
  // is process-wide.
  wl_log_set_handler_client(keep_library_message);
  // A null name makes libwayland pick the display from the environment (WAYLAND_DISPLAY).
  connection->display_ = wl_display_connect(nullptr);
  if (connection->display_ == nullptr) {
    // Returning drops the connection; its destructor sees a null display_ and frees only the
    // keyboard-map state.
    return support::fail(
        fmt::format("Could not connect to the Wayland display: {}", std::strerror(errno)));
  }
  connection->registry_ = wl_display_get_registry(connection->display_);
  // The listener keeps a raw pointer; the object stays at one heap address however the unique_ptr
  // is moved.
  wl_registry_add_listener(connection->registry_, &registry_listener, connection.get());
  // The first round trip lists the globals; the second gets the first
  // events of what was bound (output scales, seat capabilities). A
  // compositor that takes the connection and never answers is given up on.
  const auto deadline = std::chrono::steady_clock::now() + kDisplayHandshakeTimeout;
  // Both round trips share one deadline, so kDisplayHandshakeTimeout bounds the whole handshake,
  // not each round trip.
  for (int i = 0; i < 2; ++i) {
    if (auto done = connection->roundtrip_before(deadline); !done) {
      return support::fail(std::move(done.error()));
    }
  }
  // Checked only after both round trips. The seat, outputs and decoration manager are optional,
  // and whatever was bound before a failure is destroyed by the destructor.
  if (connection->compositor_ == nullptr) {
    return support::fail(std::string("The Wayland compositor offers no wl_compositor"));
  }
  if (connection->shm_ == nullptr) {
    return support::fail(std::string("The Wayland compositor offers no wl_shm"));
  }
  if (connection->wm_base_ == nullptr) {
    return support::fail(std::string("The Wayland compositor offers no xdg_wm_base"));
  }
  return connection;
}

// The keyboard map and context are freed before the null-display check because they belong to
// libxkbcommon, not the connection. After that, children go before their parents: the cursor
// buffer before its surface, pointer and keyboard before the seat, the registry last.
WaylandConnection::~WaylandConnection() {
  clear_keymap();
  if (xkb_context_ != nullptr) xkb().xkb_context_unref(xkb_context_);
  if (display_ == nullptr) return;
  cursor_memory_.reset();
  if (cursor_surface_ != nullptr) wl_surface_destroy(cursor_surface_);
  release_pointer();
  release_keyboard();
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  for (auto& output : outputs_) wl_output_destroy(output->output);
  if (decoration_manager_ != nullptr) zxdg_decoration_manager_v1_destroy(decoration_manager_);
  if (wm_base_ != nullptr) xdg_wm_base_destroy(wm_base_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  // Flushes so the destroy requests reach the compositor before the socket closes.
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

// Sends wl_display.sync and reads until its done callback fires, dispatching every event on the
// way. Globals bound during the first call therefore get their first events, such as output scales
// and seat capabilities, during the second.
support::Result<void, std::string> WaylandConnection::roundtrip_before(
    std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display_);
  wl_callback_add_listener(callback, &sync_listener, &done);
  // The callback is still alive only while done is false; once it has fired, sync_done has already
  // destroyed it.
  const auto fail = [&](std::string reason) {
    if (!done) wl_callback_destroy(callback);
    return support::fail(std::move(reason));
  };
  while (!done) {
    // prepare_read refuses while events are queued. Dispatching them may set done, which the loop
    // condition then sees.
    if (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return fail(connection_error());
      continue;
    }
    // From here on a read is prepared, so every exit must either cancel it or call read_events.
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display_);
      return fail(connection_error());
    }
    // Rounding up turns 0.3 ms left into 1 ms, not 0, which would count as timed out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display_);
      return fail(fmt::format("The Wayland compositor did not answer within {} seconds",
                              kDisplayHandshakeTimeout.count()));
    }
    pollfd descriptor{wl_display_get_fd(display_), POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
    // A timeout (0) or EINTR cancels the read and loops. On the next pass either the deadline has
    // passed and the call fails, or it polls again.
    if (ready <= 0) {
      const int error = errno;
      wl_display_cancel_read(display_);
      if (ready < 0 && error != EINTR) {
        return fail(fmt::format("Wayland connection error: {}", std::strerror(error)));
      }
      continue;
    }
    // read_events consumes the prepared read; the events it queued are then dispatched.
    if (wl_display_read_events(display_) < 0) return fail(connection_error());
    if (wl_display_dispatch_pending(display_) < 0) return fail(connection_error());
  }
  return {};
}

// For EPROTO the text names the code, interface and object, such as "Wayland protocol error 3 on
// wl_surface@5", plus the last library message in parentheses.
std::string WaylandConnection::connection_error() const {
  const int error = wl_display_get_error(display_);
  if (error == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display_, &interface, &id);
    std::string text = fmt::format("Wayland protocol error {} on {}@{}", code,
                                   interface != nullptr ? interface->name : "unknown", id);
    if (!last_library_message().empty()) text += " (" + last_library_message() + ")";
    return text;
  }
  // When the display holds no error code, the current errno is used instead.
  return fmt::format("Wayland connection error: {}", std::strerror(error != 0 ? error : errno));
}

int WaylandConnection::fd() const { return wl_display_get_fd(display_); }

// Dispatches only what is already queued, such as what after_poll read; it never blocks.
support::Result<void, std::string> WaylandConnection::dispatch() {
  if (wl_display_dispatch_pending(display_) < 0) return support::fail(connection_error());
  return {};
}

// On success a read is left prepared, and after_poll must follow before any other prepare_read.
support::Result<void, std::string> WaylandConnection::prepare_poll() {
  // Whatever is already queued is dispatched first: prepare_read refuses
  // while the queue holds events.
  while (wl_display_prepare_read(display_) != 0) {
    if (wl_display_dispatch_pending(display_) < 0) return support::fail(connection_error());
  }
  // A full socket (EAGAIN) keeps the rest buffered for the next flush.
  if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
    // Cancels the prepared read so the display is not left waiting on this client.
    wl_display_cancel_read(display_);
    return support::fail(connection_error());
  }
  return {};
}

// POLLERR and POLLHUP also go to read_events, so a dead socket surfaces as a connection error
// instead of a silent cancel; no readiness at all cancels the read.
support::Result<void, std::string> WaylandConnection::after_poll(short revents) {
  if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    if (wl_display_read_events(display_) < 0) return support::fail(connection_error());
  } else {
    wl_display_cancel_read(display_);
  }
  return {};
}

// For the compositor, shm, wm_base, decoration manager and seat, the first global offered wins and
// later ones are ignored. Every output is kept.
void WaylandConnection::on_global(wl_registry* registry, std::uint32_t name, const char* interface,
                                  std::uint32_t version) {
  const std::string_view offered(interface);
  if (offered == wl_compositor_interface.name && compositor_ == nullptr) {
    compositor_ =
        bind<wl_compositor>(registry, name, wl_compositor_interface, version, kCompositorVersion);
    // The bound version is kept so that update_window_scale, set_cursor and initial_scale can test
    // for set_buffer_scale, which needs version 3.
    compositor_version_ = std::min(version, kCompositorVersion);
  } else if (offered == wl_shm_interface.name && shm_ == nullptr) {
    shm_ = bind<wl_shm>(registry, name, wl_shm_interface, version, kShmVersion);
  } else if (offered == xdg_wm_base_interface.name && wm_base_ == nullptr) {
    wm_base_ = bind<xdg_wm_base>(registry, name, xdg_wm_base_interface, version, kWmBaseVersion);
    // The ping listener is attached at once, so pings during the handshake round trips are
    // answered.
    xdg_wm_base_add_listener(wm_base_, &wm_base_listener, this);
  } else if (offered == zxdg_decoration_manager_v1_interface.name &&
             decoration_manager_ == nullptr) {
    decoration_manager_ = bind<zxdg_decoration_manager_v1>(
        registry, name, zxdg_decoration_manager_v1_interface, version, kDecorationVersion);
  } else if (offered == wl_seat_interface.name && seat_ == nullptr) {
    seat_ = bind<wl_seat>(registry, name, wl_seat_interface, version, kSeatVersion);
    // The registry name is kept so that on_global_remove can recognize this seat.
    seat_name_ = name;
    stats().seat = true;
    wl_seat_add_listener(seat_, &seat_listener, this);
  } else if (offered == wl_output_interface.name) {
    // Each Output lives on the heap so its address, given as listener data, stays fixed while
    // outputs_ grows.
    auto output = std::make_unique<Output>();
    output->connection = this;
    output->name = name;
    output->output = bind<wl_output>(registry, name, wl_output_interface, version, kOutputVersion);
    wl_output_add_listener(output->output, &output_listener, output.get());
    outputs_.push_back(std::move(output));
  }
}

// Releasing the pointer and keyboard first posts CursorLeft and Focused(false) while the window is
// still known.
void WaylandConnection::on_global_remove(std::uint32_t name) {
  if (seat_ != nullptr && name == seat_name_) {
    release_pointer();
    release_keyboard();
    wl_seat_destroy(seat_);
    seat_ = nullptr;
    stats().seat = false;
    return;
  }
  auto found = std::find_if(outputs_.begin(), outputs_.end(),
                            [&](const auto& output) { return output->name == name; });
  if (found == outputs_.end()) return;
  wl_output* removed = (*found)->output;
  // The output leaves the window's list before its proxy is destroyed, so update_window_scale
  // never compares a dead pointer.
  if (window_ != nullptr) std::erase(window_->entered_outputs, removed);
  wl_output_destroy(removed);
  outputs_.erase(found);
  // If that was the window's only output, its list is now empty and it keeps its last scale.
  update_window_scale();
}

// usable_scale brings 0 up to 1 and 12 down to 8. Only a changed scale triggers a recomputation.
void WaylandConnection::on_output_done(Output& output) {
  output.pending_scale = usable_scale(output.pending_scale);
  if (output.pending_scale == output.scale) return;
  output.scale = output.pending_scale;
  update_window_scale();
}

// The pointer and keyboard flags are reset even when window is not the tracked one, so no
// CursorLeft or Focused(false) follows for it later.
void WaylandConnection::detach_window(WindowCore* window) {
  if (window_ == window) window_ = nullptr;
  pointer_inside_ = false;
  keyboard_focus_ = false;
}

// The window's scale is the largest among the outputs it has entered: outputs at 1 and 2 give 2. A
// change posts ScaleFactorChanged, then Resized at logical size times scale, so 400 x 300 at 2
// becomes 800 x 600.
void WaylandConnection::update_window_scale() {
  if (window_ == nullptr) return;
  // Without set_buffer_scale (wl_compositor before version 3) the window
  // stays at scale 1.
  if (compositor_version_ < WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) return;
  // Off every output the surface keeps its last scale.
  if (window_->entered_outputs.empty()) return;
  std::int32_t scale = 1;
  for (const auto& output : outputs_) {
    if (std::find(window_->entered_outputs.begin(), window_->entered_outputs.end(),
                  output->output) != window_->entered_outputs.end()) {
      scale = std::max(scale, output->scale);
    }
  }
  if (scale == window_->scale) return;
  window_->scale = scale;
  sink_.post(window_event::ScaleFactorChanged{static_cast<double>(scale)});
  sink_.post(window_event::Resized{PhysicalSize{physical_extent(window_->logical_width, scale),
                                                physical_extent(window_->logical_height, scale)}});
  // Before the first configure, the redraw is remembered in redraw_pending instead of requested.
  if (window_->configured) {
    sink_.request_redraw();
  } else {
    window_->redraw_pending = true;
  }
}

// Events for any other surface, or for a null one, are ignored by the callers.
bool WaylandConnection::is_window_surface(wl_surface* surface) const {
  return window_ != nullptr && surface != nullptr && window_->surface == surface;
}

// Proxies are created only when missing, so a repeated event with the same bits changes nothing; a
// cleared bit releases the device.
void WaylandConnection::on_seat_capabilities(std::uint32_t capabilities) {
  const bool has_pointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
  const bool has_keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  if (has_pointer && pointer_ == nullptr) {
    pointer_ = wl_seat_get_pointer(seat_);
    wl_pointer_add_listener(pointer_, &pointer_listener, this);
  } else if (!has_pointer) {
    release_pointer();
  }
  if (has_keyboard && keyboard_ == nullptr) {
    keyboard_ = wl_seat_get_keyboard(seat_);
    wl_keyboard_add_listener(keyboard_, &keyboard_listener, this);
  } else if (!has_keyboard) {
    release_keyboard();
  }
}

void WaylandConnection::release_pointer() {
  if (pointer_ == nullptr) return;
  // The release request exists only from that version on; on older versions the proxy is only
  // destroyed locally.
  if (wl_pointer_get_version(pointer_) >= WL_POINTER_RELEASE_SINCE_VERSION) {
    wl_pointer_release(pointer_);
  } else {
    wl_pointer_destroy(pointer_);
  }
  pointer_ = nullptr;
  // CursorLeft is posted only if the pointer was over a tracked window.
  if (pointer_inside_ && window_ != nullptr) sink_.post(window_event::CursorLeft{});
  pointer_inside_ = false;
}

void WaylandConnection::release_keyboard() {
  if (keyboard_ == nullptr) return;
  if (wl_keyboard_get_version(keyboard_) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
    wl_keyboard_release(keyboard_);
  } else {
    wl_keyboard_destroy(keyboard_);
  }
  keyboard_ = nullptr;
  // Drops the keyboard map so no key is translated with a stale map; a new keyboard sends its own
  // keymap event.
  clear_keymap();
  if (keyboard_focus_ && window_ != nullptr) sink_.post(window_event::Focused{false});
  keyboard_focus_ = false;
}

// Entry also counts as a motion, so the entry position reaches the window as CursorMoved or as
// frame input.
void WaylandConnection::on_pointer_enter(std::uint32_t serial, wl_surface* surface, wl_fixed_t x,
                                         wl_fixed_t y) {
  if (!is_window_surface(surface)) return;
  pointer_inside_ = true;
  // The cursor is set on each enter, quoting that enter's serial.
  set_cursor(serial);
  on_pointer_motion(x, y);
}

// The arrow buffer is rebuilt only when the scale differs from cursor_scale_; otherwise the
// existing cursor surface is simply set again. The scale follows the window only when
// set_buffer_scale exists, and is 1 otherwise.
void WaylandConnection::set_cursor(std::uint32_t serial) {
  if (pointer_ == nullptr) return;
  const bool scalable = compositor_version_ >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION;
  const std::int32_t scale = scalable && window_ != nullptr ? window_->scale : 1;
  if (cursor_surface_ == nullptr) cursor_surface_ = wl_compositor_create_surface(compositor_);
  if (scale != cursor_scale_) {
    const auto factor = static_cast<std::uint32_t>(scale);
    auto memory = std::make_unique<ShmMemory>();
    // Without the arrow the compositor keeps whatever cursor it showed.
    if (!ShmMemory::create(*memory, shm_, kArrowWidth * factor, kArrowHeight * factor,
                           WL_SHM_FORMAT_ARGB8888)) {
      // cursor_scale_ stays unchanged, so the next enter tries again.
      return;
    }
    draw_arrow(memory->pixels(), factor);
    // The buffer scale makes a 24 x 38 buffer at scale 2 show at the arrow's 12 x 19 logical size.
    if (scalable) wl_surface_set_buffer_scale(cursor_surface_, scale);
    wl_surface_attach(cursor_surface_, memory->buffer(), 0, 0);
    // The INT32_MAX extent damages the whole surface.
    wl_surface_damage(cursor_surface_, 0, 0, INT32_MAX, INT32_MAX);
    wl_surface_commit(cursor_surface_);
    // The previous buffer is dropped only after the new one is attached and committed.
    cursor_memory_ = std::move(memory);
    cursor_scale_ = scale;
  }
  // The hot spot (0, 0) is the arrow's tip in the top left cell.
  wl_pointer_set_cursor(pointer_, serial, cursor_surface_, 0, 0);
}

void WaylandConnection::on_pointer_leave(wl_surface* surface) {
  if (!pointer_inside_ || !is_window_surface(surface)) return;
  pointer_inside_ = false;
  // With client-side decorations, the frame input's leave outcome is applied instead of posting
  // CursorLeft directly. Serial 0 is passed because no button press stands behind it.
  if (window_->client_side()) return apply_frame_outcome(window_->frame_input.leave(), 0);
  sink_.post(window_event::CursorLeft{});
}

void WaylandConnection::on_pointer_motion(wl_fixed_t x, wl_fixed_t y) {
  if (!pointer_inside_ || window_ == nullptr) return;
  // Surface coordinates are logical. Scaling them gives physical pixels, so (100.5, 40) at scale 2
  // is reported as (201, 80); pointer_x_ and pointer_y_ stay logical for the window menu.
  const double scale = window_->scale;
  pointer_x_ = wl_fixed_to_double(x);
  pointer_y_ = wl_fixed_to_double(y);
  if (window_->client_side()) {
    // The content size in physical pixels is the logical size times the window scale.
    const PhysicalSize content{physical_extent(window_->logical_width, window_->scale),
                               physical_extent(window_->logical_height, window_->scale)};
    return apply_frame_outcome(
        window_->frame_input.motion(frame_geometry(content, scale), window_->maximized,
                                    pointer_x_ * scale, pointer_y_ * scale),
        0);
  }
  sink_.post(window_event::CursorMoved{pointer_x_ * scale, pointer_y_ * scale});
}

void WaylandConnection::on_pointer_button(std::uint32_t serial, std::uint32_t time,
                                          std::uint32_t button, std::uint32_t state) {
  if (!pointer_inside_ || window_ == nullptr) return;
  const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
  if (window_->client_side()) {
    // The press's serial is passed along so a move, resize or menu request it triggers can quote
    // it.
    return apply_frame_outcome(
        window_->frame_input.button(button, button_from_evdev_code(button), pressed, time), serial);
  }
  sink_.post(window_event::MouseInput{pressed ? ElementState::Pressed : ElementState::Released,
                                      button_from_evdev_code(button)});
}

namespace {

// Maps a frame part to an xdg_toplevel resize edge; any part that is not a resize edge gives NONE.
std::uint32_t resize_edge(FramePart part) {
  switch (part) {
    case FramePart::ResizeTop:
      return XDG_TOPLEVEL_RESIZE_EDGE_TOP;
    case FramePart::ResizeBottom:
      return XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM;
    case FramePart::ResizeLeft:
      return XDG_TOPLEVEL_RESIZE_EDGE_LEFT;
    case FramePart::ResizeRight:
      return XDG_TOPLEVEL_RESIZE_EDGE_RIGHT;
    case FramePart::ResizeTopLeft:
      return XDG_TOPLEVEL_RESIZE_EDGE_TOP_LEFT;
    case FramePart::ResizeTopRight:
      return XDG_TOPLEVEL_RESIZE_EDGE_TOP_RIGHT;
    case FramePart::ResizeBottomLeft:
      return XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_LEFT;
    case FramePart::ResizeBottomRight:
      return XDG_TOPLEVEL_RESIZE_EDGE_BOTTOM_RIGHT;
    default:
      return XDG_TOPLEVEL_RESIZE_EDGE_NONE;
  }
}

}  // namespace

// Posts the frame's events, asks for a redraw only once configured, then turns the request into an
// xdg_toplevel request. Move, resize and window menu go out only with a seat, and quote the given
// serial.
void WaylandConnection::apply_frame_outcome(FrameOutcome outcome, std::uint32_t serial) {
  if (window_ == nullptr) return;
  for (WindowEventKind& event : outcome.events) sink_.post(std::move(event));
  if (outcome.redraw && window_->configured) sink_.request_redraw();
  xdg_toplevel* toplevel = window_->toplevel;
  switch (outcome.request) {
    case FrameRequest::None:
      break;
    case FrameRequest::Move:
      if (seat_ != nullptr) xdg_toplevel_move(toplevel, seat_, serial);
      break;
    case FrameRequest::Resize:
      if (seat_ != nullptr) xdg_toplevel_resize(toplevel, seat_, serial, resize_edge(outcome.edge));
      break;
    case FrameRequest::WindowMenu:
      if (seat_ != nullptr) {
        // The menu position is the pointer's logical surface position, truncated to integers.
        xdg_toplevel_show_window_menu(toplevel, seat_, serial,
                                      static_cast<std::int32_t>(pointer_x_),
                                      static_cast<std::int32_t>(pointer_y_));
      }
      break;
    case FrameRequest::Minimize:
      xdg_toplevel_set_minimized(toplevel);
      break;
    case FrameRequest::ToggleMaximized:
      // The toggle goes by the last maximized state recorded for the window.
      if (window_->maximized) {
        xdg_toplevel_unset_maximized(toplevel);
      } else {
        xdg_toplevel_set_maximized(toplevel);
      }
      break;
    case FrameRequest::Close:
      // Closing only posts CloseRequested; the window stays until the handler acts.
      sink_.post(window_event::CloseRequested{});
      break;
  }
}

// Scale for a window that has not entered an output yet: the common scale when every output agrees
// (2 and 2 give 2), else 1 (2 and 1 give 1). Without set_buffer_scale or without outputs it is 1.
std::int32_t WaylandConnection::initial_scale() const {
  if (compositor_version_ < WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION || outputs_.empty()) return 1;
  const std::int32_t scale = outputs_.front()->scale;
  for (const auto& output : outputs_) {
    if (output->scale != scale) return 1;
  }
  return scale;
}

void WaylandConnection::clear_keymap() {
  if (xkb_state_ != nullptr) xkb().xkb_state_unref(xkb_state_);
  if (keymap_ != nullptr) xkb().xkb_keymap_unref(keymap_);
  xkb_state_ = nullptr;
  keymap_ = nullptr;
}

// fd is closed on every path. Any failure leaves no keymap, so on_key falls back to
// key_from_evdev_code and on_modifiers drops modifier events.
void WaylandConnection::on_keymap(std::uint32_t format, int fd, std::uint32_t size) {
  clear_keymap();
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
    close(fd);
    return;
  }
  // Private mapping: from wl_seat version 7 on the compositor may share one
  // read-only file with every client.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return;
  // strnlen stops at the map's NUL or at size, whichever comes first. The copy lets the map be
  // unmapped before compiling.
  const std::string text(static_cast<const char*>(map),
                         strnlen(static_cast<const char*>(map), size));
  munmap(map, size);
  // The context is created on the first keymap, reused for later ones, and freed in the
  // destructor.
  if (xkb_context_ == nullptr) xkb_context_ = xkb().xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (xkb_context_ == nullptr) return;
  keymap_ = xkb().xkb_keymap_new_from_string(xkb_context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap_ == nullptr) return;
  xkb_state_ = xkb().xkb_state_new(keymap_);
  // Dropping the keymap when the state fails keeps the two set together or not at all.
  if (xkb_state_ == nullptr) clear_keymap();
}

void WaylandConnection::on_keyboard_enter(wl_surface* surface) {
  if (!is_window_surface(surface)) return;
  // Focused(true) is posted only for the window's own surface.
  keyboard_focus_ = true;
  sink_.post(window_event::Focused{true});
}

void WaylandConnection::on_keyboard_leave(wl_surface* surface) {
  if (!keyboard_focus_ || !is_window_surface(surface)) return;
  keyboard_focus_ = false;
  // The window forgets the modifiers with the focus; the next enter's
  // modifiers event must reach it even when they did not change.
  modifiers_ = {};
  sink_.post(window_event::Focused{false});
}

void WaylandConnection::on_key(std::uint32_t key, std::uint32_t state) {
  if (!keyboard_focus_ || window_ == nullptr) return;
  // Evdev codes are XKB key codes less 8.
  const Key logical =
      xkb_state_ != nullptr
          ? logical_key_from_keysym(xkb().xkb_state_key_get_one_sym(xkb_state_, key + 8))
          : key_from_evdev_code(key);
  // Every state other than pressed counts as released. repeat is always false here, since key
  // repeats are not produced.
  sink_.post(window_event::KeyboardInput{
      logical,
      state == WL_KEYBOARD_KEY_STATE_PRESSED ? ElementState::Pressed : ElementState::Released,
      false});
}

void WaylandConnection::on_modifiers(std::uint32_t depressed, std::uint32_t latched,
                                     std::uint32_t locked, std::uint32_t group) {
  // Without a keymap the masks cannot be decoded, so they are dropped.
  if (xkb_state_ == nullptr) return;
  // The seat's group goes in as the locked layout, with no depressed or latched layout.
  xkb().xkb_state_update_mask(xkb_state_, depressed, latched, locked, 0, 0, group);
  const ModifiersState modifiers{xkb().xkb_state_mod_name_is_active(xkb_state_, XKB_MOD_NAME_SHIFT,
                                                                    XKB_STATE_MODS_EFFECTIVE) > 0};
  // Only Shift is tracked, so a change to any other modifier compares equal and posts nothing.
  if (modifiers == modifiers_) return;
  modifiers_ = modifiers;
  // modifiers_ is updated even without a window, so the same state is not reported again later.
  if (window_ != nullptr) sink_.post(window_event::ModifiersChanged{modifiers});
}

support::Result<std::unique_ptr<Backend>, std::string> create_wayland_backend(LoopSink& sink) {
  // Every wl_ call goes through the dlsym table, so the table must be filled before connecting.
  if (!wayland_symbols_loaded()) {
    return support::fail(std::string("The Wayland client library's functions are not loaded"));
  }
  auto connection = WaylandConnection::connect(sink);
  if (!connection) return support::fail(std::move(connection.error()));
  return std::unique_ptr<Backend>(std::move(*connection));
}

}  // namespace window_toolkit::wayland
