// A scripted Wayland compositor for the tests of the toolkit's input,
// decorations and configure handling, which headless weston cannot drive
// (it has no seat and no xdg-decoration). It offers wl_compositor, wl_shm,
// xdg_wm_base, zxdg_decoration_manager_v1, one wl_output and one wl_seat
// with a pointer and a keyboard, serves one client, logs what the client
// does on standard output, and exits when the window's client goes.
//
//   wayland_fake_compositor <socket name> <output scale> [drop|error|client-side]
//
// Script: the initial commit is answered with a 0 x 0 configure. After the
// first buffer: the surface enters the output, the keyboard gets a keymap
// and focus and types Tab, Shift+Tab, Enter, Space, Escape and A; the
// pointer enters, moves, clicks left and right and leaves; the keyboard
// leaves; then a configure of 300 x 200. After a buffer of that size times
// the scale: a close request. With `drop` the client is instead disconnected
// at its first buffer; with `error` it gets a protocol error there. Commits of other surfaces (the
// cursor) are logged and kept.
//
// With `client-side` there is no xdg-decoration, so the client draws its
// own title bar (36 logical pixels high, buttons of its height at its right
// end). After the first buffer, whose
// top and bottom left pixels are logged, the pointer moves into the
// content, presses on the left edge and on the top right corner,
// right-clicks the bar, presses on it twice 200 ms apart (set_maximized is
// answered with a maximized configure of 300 x 200), clicks minimize, and
// once minimized clicks restore; restored with a 0 x 0 configure, it clicks
// close.

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "xdg-decoration-unstable-v1-server-protocol.h"
#include "xdg-shell-server-protocol.h"

namespace {

// What a surface has pending and its buffer scale.
struct SurfaceState {
  // Set by attach and taken by commit, which resets it to null. A commit without a fresh attach
  // therefore counts as having no buffer.
  wl_resource* pending_buffer = nullptr;
  int buffer_scale = 1;
};

// The user data is the SurfaceState allocated in compositor_create_surface and freed in
// surface_destroyed.
SurfaceState& state_of(wl_resource* surface) {
  return *static_cast<SurfaceState*>(wl_resource_get_user_data(surface));
}

// State shared by all handlers and the script steps. The resource pointers hold the most recently
// bound or created object of each kind. The three flags make the initial configure, the input
// script and the close request happen once each, in that order.
struct Fake {
  wl_display* display = nullptr;
  // Set on every create_surface, so it names the last client that made a surface.
  // on_client_destroyed compares against it.
  wl_client* window_client = nullptr;
  int output_scale = 1;
  std::string failure;
  wl_resource* output = nullptr;
  wl_resource* pointer = nullptr;
  wl_resource* keyboard = nullptr;
  // The wl_surface given to get_xdg_surface. Commits on any other surface are treated as cursor
  // commits.
  wl_resource* surface = nullptr;
  wl_resource* xdg_surface = nullptr;
  wl_resource* toplevel = nullptr;
  bool configured_once = false;
  bool script_sent = false;
  bool close_sent = false;
  std::string keymap;
  // Modifier mask with only Shift's bit set, taken from the compiled keymap.
  std::uint32_t shift_mask = 0;
  bool client_side = false;
  // The window's width in logical pixels, measured from its first buffer. The close click is
  // placed from it.
  int frame_width = 0;
};

Fake fake;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// Each event that needs a serial takes a new one from the display.
std::uint32_t serial() { return wl_display_next_serial(fake.display); }

// Sends a toplevel configure with no states, followed by the xdg_surface configure that carries
// the serial the client must acknowledge.
void send_configure(int width, int height) {
  wl_array states;
  wl_array_init(&states);
  xdg_toplevel_send_configure(fake.toplevel, width, height, &states);
  wl_array_release(&states);
  xdg_surface_send_configure(fake.xdg_surface, serial());
}

void send_keymap() {
  const int fd = memfd_create("fake-keymap", MFD_CLOEXEC);
  // One byte is added for the terminating NUL, which is written to the memfd and counted in the
  // size sent.
  const std::size_t size = fake.keymap.size() + 1;
  if (fd < 0 || write(fd, fake.keymap.c_str(), size) != static_cast<ssize_t>(size)) {
    say("keymap failed");
    std::exit(1);
  }
  wl_keyboard_send_keymap(fake.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                          static_cast<std::uint32_t>(size));
  close(fd);
}

// Sends a press and a release of one evdev key code, each with its own serial and time 0.
void tap(std::uint32_t key) {
  wl_keyboard_send_key(fake.keyboard, serial(), 0, key, WL_KEYBOARD_KEY_STATE_PRESSED);
  wl_keyboard_send_key(fake.keyboard, serial(), 0, key, WL_KEYBOARD_KEY_STATE_RELEASED);
}

void pointer_frame() {
  // wl_pointer.frame exists only from a later interface version. A client that bound the seat at a
  // lower version must not receive it.
  if (wl_resource_get_version(fake.pointer) >= WL_POINTER_FRAME_SINCE_VERSION) {
    wl_pointer_send_frame(fake.pointer);
  }
}

void pointer_at(double x, double y) {
  wl_pointer_send_motion(fake.pointer, 0, wl_fixed_from_double(x), wl_fixed_from_double(y));
  pointer_frame();
}

void pointer_button(std::uint32_t time, std::uint32_t button, bool pressed) {
  wl_pointer_send_button(
      fake.pointer, serial(), time, button,
      pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  pointer_frame();
}

void click(std::uint32_t time, std::uint32_t button) {
  pointer_button(time, button, true);
  // The release follows 50 ms after the press, so two clicks 200 ms apart have their presses 200
  // ms apart.
  pointer_button(time + 50, button, false);
}

// The pointer on the client's own decorations, in surface-local positions
// of a frame `width` logical pixels wide.
void run_frame_script(double width) {
  // The buttons are 36 wide at the right end. Their centres are width - 18 (close), width - 54
  // (maximize or restore) and width - 90 (minimize). y 18 is the middle of the 36-pixel title bar.
  if (fake.output != nullptr) wl_surface_send_enter(fake.surface, fake.output);
  if (fake.pointer == nullptr) return;
  wl_pointer_send_enter(fake.pointer, serial(), fake.surface, wl_fixed_from_double(60),
                        wl_fixed_from_double(30));
  pointer_frame();
  say("script: content");
  pointer_at(100, 100);
  say("script: left edge");
  // x 2 lies inside the frame's left edge, so the press there is expected to start a resize.
  pointer_at(2, 100);
  click(1000, BTN_LEFT);
  say("script: top right corner");
  // Two pixels in from the top and right edges, which selects the corner rather than the bar.
  pointer_at(width - 2, 2);
  click(2000, BTN_LEFT);
  say("script: title bar right click");
  pointer_at(60, 18);
  click(3000, BTN_RIGHT);
  say("script: title bar press");
  click(4000, BTN_LEFT);
  say("script: title bar press again");
  // The second press comes 200 ms after the first, close enough to count as a double press on the
  // bar. The fake answers the resulting set_maximized with a maximized configure.
  click(4200, BTN_LEFT);
  say("script: minimize");
  pointer_at(width - 90, 18);
  // The script stops here. The restore and close clicks are sent from the set_minimized and
  // unset_maximized handlers once those requests arrive.
  click(5000, BTN_LEFT);
}

// Once the requests before have arrived (a client that ends on the close
// request may not send what it still holds), on the frame maximized to
// 300 logical pixels: restore.
void click_restore() {
  say("script: restore");
  // The maximized frame is 300 wide, so the restore button's centre is at 300 - 54 = 246.
  pointer_at(300 - 54, 18);
  click(6000, BTN_LEFT);
}

// Restored with a 0 x 0 configure (the client's size before), then closed.
void click_close(double width) {
  say("script: close");
  // With a width of 360, the close button's centre is at 342.
  pointer_at(width - 18, 18);
  click(7000, BTN_LEFT);
}

// Runs once, on the window's first buffer, when the keyboard and pointer exist. The final 300 ×
// 200 configure makes the client draw at that size, and that commit triggers the close request.
void run_script() {
  if (fake.output != nullptr) wl_surface_send_enter(fake.surface, fake.output);
  if (fake.keyboard != nullptr) {
    wl_array keys;
    wl_array_init(&keys);
    send_keymap();
    wl_keyboard_send_enter(fake.keyboard, serial(), fake.surface, &keys);
    wl_array_release(&keys);
    wl_keyboard_send_modifiers(fake.keyboard, serial(), 0, 0, 0, 0);
    tap(KEY_TAB);
    // Shift's mask is held only around the second Tab, so the client sees Shift+Tab. It is cleared
    // again before Enter.
    wl_keyboard_send_modifiers(fake.keyboard, serial(), fake.shift_mask, 0, 0, 0);
    tap(KEY_TAB);
    wl_keyboard_send_modifiers(fake.keyboard, serial(), 0, 0, 0, 0);
    tap(KEY_ENTER);
    tap(KEY_SPACE);
    tap(KEY_ESC);
    tap(KEY_A);
  }
  if (fake.pointer != nullptr) {
    // The entry and motion positions include fractions (10.5 and 60.25), which tests the client's
    // fixed-point conversion.
    wl_pointer_send_enter(fake.pointer, serial(), fake.surface, wl_fixed_from_double(10.5),
                          wl_fixed_from_double(20));
    pointer_frame();
    wl_pointer_send_motion(fake.pointer, 0, wl_fixed_from_double(50), wl_fixed_from_double(60.25));
    pointer_frame();
    wl_pointer_send_button(fake.pointer, serial(), 0, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
    pointer_frame();
    wl_pointer_send_button(fake.pointer, serial(), 0, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
    pointer_frame();
    // The right button is pressed and the pointer leaves before any release is sent.
    wl_pointer_send_button(fake.pointer, serial(), 0, BTN_RIGHT, WL_POINTER_BUTTON_STATE_PRESSED);
    pointer_frame();
    wl_pointer_send_leave(fake.pointer, serial(), fake.surface);
    pointer_frame();
  }
  if (fake.keyboard != nullptr) wl_keyboard_send_leave(fake.keyboard, serial(), fake.surface);
  send_configure(300, 200);
}

// wl_surface
void surface_attach(wl_client*, wl_resource* surface, wl_resource* buffer, std::int32_t,
                    std::int32_t) {
  state_of(surface).pending_buffer = buffer;
}
void surface_damage(wl_client*, wl_resource*, std::int32_t, std::int32_t, std::int32_t,
                    std::int32_t) {}
void surface_set_buffer_scale(wl_client*, wl_resource* surface, std::int32_t scale) {
  state_of(surface).buffer_scale = scale;
}
// A commit with no buffer on the window, once it has a toplevel, gets the initial 0 × 0 configure
// a single time. Later bufferless commits are ignored.
void surface_commit(wl_client*, wl_resource* surface) {
  SurfaceState& state = state_of(surface);
  wl_resource* buffer = std::exchange(state.pending_buffer, nullptr);
  const bool window = surface == fake.surface;
  if (buffer == nullptr) {
    if (window && fake.toplevel != nullptr && !fake.configured_once) {
      fake.configured_once = true;
      say("initial commit");
      send_configure(0, 0);
    }
    return;
  }
  wl_shm_buffer* shm = wl_shm_buffer_get(buffer);
  if (shm == nullptr) {
    say("commit of a buffer that is not wl_shm");
    return;
  }
  const int width = wl_shm_buffer_get_width(shm);
  const int height = wl_shm_buffer_get_height(shm);
  wl_shm_buffer_begin_access(shm);
  const auto* data = static_cast<const std::uint32_t*>(wl_shm_buffer_get_data(shm));
  const std::uint32_t first = data[0];
  // The bottom-left pixel is read as the first pixel of row height - 1, counting width pixels per
  // row. For 360 × 380 that is index 379 × 360 = 136440.
  const std::uint32_t bottom_left =
      data[static_cast<std::size_t>(height - 1) * static_cast<std::size_t>(width)];
  wl_shm_buffer_end_access(shm);
  char pixel[16];
  // Only the low 24 bits are printed, so the top byte of a 32-bit pixel never shows in the log.
  std::snprintf(pixel, sizeof pixel, "%06x", first & 0xFFFFFFu);
  say(std::string(window ? "commit " : "cursor commit ") + std::to_string(width) + "x" +
      std::to_string(height) + " scale " + std::to_string(state.buffer_scale) + " format " +
      std::to_string(wl_shm_buffer_get_format(shm)) + " pixel " + pixel);
  if (!window) return;
  if (fake.client_side) {
    char pixels[48];
    std::snprintf(pixels, sizeof pixels, "frame top %06x bottom %06x", first & 0xFFFFFFu,
                  bottom_left & 0xFFFFFFu);
    say(pixels);
  }
  // In drop and error mode the window's first buffer is never released and the script never
  // starts.
  if (fake.failure == "drop") return wl_client_destroy(fake.window_client);
  if (fake.failure == "error") return wl_resource_post_error(surface, 7, "scripted failure");
  // Releasing the buffer lets the client reuse or free it before the next frame.
  wl_buffer_send_release(buffer);
  if (!fake.script_sent) {
    fake.script_sent = true;
    if (fake.client_side) {
      // Buffer pixels are converted to logical pixels using the scale the client set. For example,
      // 720 pixels at scale 2 give 360.
      fake.frame_width = width / state.buffer_scale;
      return run_frame_script(fake.frame_width);
    }
    run_script();
  } else if (!fake.close_sent && width == 300 * fake.output_scale &&
             height == 200 * fake.output_scale) {
    fake.close_sent = true;
    xdg_toplevel_send_close(fake.toplevel);
  }
}

// Frees the state allocated for this surface when its resource is destroyed.
void surface_destroyed(wl_resource* surface) { delete &state_of(surface); }

// Requests the tests' client does not send have no handler. damage_buffer shares surface_damage
// because its signature is the same and damage is ignored.
const struct wl_surface_interface surface_implementation = {
    .destroy = destroy_resource,
    .attach = surface_attach,
    .damage = surface_damage,
    .frame = nullptr,
    .set_opaque_region = nullptr,
    .set_input_region = nullptr,
    .commit = surface_commit,
    .set_buffer_transform = nullptr,
    .set_buffer_scale = surface_set_buffer_scale,
    .damage_buffer = surface_damage,
    .offset = nullptr,
};

void compositor_create_surface(wl_client* client, wl_resource* resource, std::uint32_t id) {
  // Records the client that made the surface, so its disconnect is what ends the compositor.
  fake.window_client = client;
  wl_resource* surface =
      wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(surface, &surface_implementation, new SurfaceState,
                                 surface_destroyed);
}

const struct wl_compositor_interface compositor_implementation = {
    .create_surface = compositor_create_surface,
    .create_region = nullptr,
};

// xdg-shell
void toplevel_set_title(wl_client*, wl_resource*, const char* title) {
  say(std::string("title ") + title);
}
void toplevel_set_min_size(wl_client*, wl_resource*, std::int32_t width, std::int32_t height) {
  say("min size " + std::to_string(width) + "x" + std::to_string(height));
}
void toplevel_set_max_size(wl_client*, wl_resource*, std::int32_t width, std::int32_t height) {
  say("max size " + std::to_string(width) + "x" + std::to_string(height));
}

void toplevel_set_app_id(wl_client*, wl_resource*, const char* app_id) {
  say(std::string("app id ") + app_id);
}
void toplevel_show_window_menu(wl_client*, wl_resource*, wl_resource*, std::uint32_t,
                               std::int32_t x, std::int32_t y) {
  say("window menu at " + std::to_string(x) + " " + std::to_string(y));
}
void toplevel_move(wl_client*, wl_resource*, wl_resource*, std::uint32_t) { say("move"); }
void toplevel_resize(wl_client*, wl_resource*, wl_resource*, std::uint32_t, std::uint32_t edges) {
  say("resize edges " + std::to_string(edges));
}
// The maximized configure carries the MAXIMIZED state and 300 × 200, the same numbers bind_output
// gives as the output's geometry.
void toplevel_set_maximized(wl_client*, wl_resource*) {
  say("set maximized");
  // Maximized to the output's 300 x 200, as a compositor would.
  wl_array states;
  wl_array_init(&states);
  *static_cast<std::uint32_t*>(wl_array_add(&states, sizeof(std::uint32_t))) =
      XDG_TOPLEVEL_STATE_MAXIMIZED;
  xdg_toplevel_send_configure(fake.toplevel, 300, 200, &states);
  wl_array_release(&states);
  xdg_surface_send_configure(fake.xdg_surface, serial());
}
// Restoring answers with 0 × 0, which leaves the size to the client. In client-side mode the
// script then clicks close.
void toplevel_unset_maximized(wl_client*, wl_resource*) {
  say("unset maximized");
  send_configure(0, 0);
  if (fake.client_side) click_close(fake.frame_width);
}
// The restore click is sent only after this request has arrived.
void toplevel_set_minimized(wl_client*, wl_resource*) {
  say("set minimized");
  if (fake.client_side) click_restore();
}

const struct xdg_toplevel_interface toplevel_implementation = {
    .destroy = destroy_resource,
    .set_parent = nullptr,
    .set_title = toplevel_set_title,
    .set_app_id = toplevel_set_app_id,
    .show_window_menu = toplevel_show_window_menu,
    .move = toplevel_move,
    .resize = toplevel_resize,
    .set_max_size = toplevel_set_max_size,
    .set_min_size = toplevel_set_min_size,
    .set_maximized = toplevel_set_maximized,
    .unset_maximized = toplevel_unset_maximized,
    .set_fullscreen = nullptr,
    .unset_fullscreen = nullptr,
    .set_minimized = toplevel_set_minimized,
};

// Kept so that configures and the close request can be sent to the window's toplevel.
void xdg_surface_get_toplevel(wl_client* client, wl_resource* resource, std::uint32_t id) {
  fake.toplevel =
      wl_resource_create(client, &xdg_toplevel_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(fake.toplevel, &toplevel_implementation, nullptr, nullptr);
}
// Acknowledgements are only logged. The serial is not compared with the one that was sent.
void xdg_surface_ack_configure(wl_client*, wl_resource*, std::uint32_t) { say("ack configure"); }
void xdg_surface_set_window_geometry(wl_client*, wl_resource*, std::int32_t x, std::int32_t y,
                                     std::int32_t width, std::int32_t height) {
  say("window geometry " + std::to_string(x) + " " + std::to_string(y) + " " +
      std::to_string(width) + "x" + std::to_string(height));
}

const struct xdg_surface_interface xdg_surface_implementation = {
    .destroy = destroy_resource,
    .get_toplevel = xdg_surface_get_toplevel,
    .get_popup = nullptr,
    .set_window_geometry = xdg_surface_set_window_geometry,
    .ack_configure = xdg_surface_ack_configure,
};

void wm_base_get_xdg_surface(wl_client* client, wl_resource* resource, std::uint32_t id,
                             wl_resource* surface) {
  // Marks this wl_surface as the window, which is how surface_commit tells window commits from
  // cursor commits.
  fake.surface = surface;
  fake.xdg_surface =
      wl_resource_create(client, &xdg_surface_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(fake.xdg_surface, &xdg_surface_implementation, nullptr, nullptr);
}
// The fake sends no pings, so a pong needs no handling.
void wm_base_pong(wl_client*, wl_resource*, std::uint32_t) {}

const struct xdg_wm_base_interface wm_base_implementation = {
    .destroy = destroy_resource,
    .create_positioner = nullptr,
    .get_xdg_surface = wm_base_get_xdg_surface,
    .pong = wm_base_pong,
};

// xdg-decoration: always server side.
void decoration_set_mode(wl_client*, wl_resource* resource, std::uint32_t mode) {
  say("decoration mode " + std::to_string(mode));
  zxdg_toplevel_decoration_v1_send_configure(resource,
                                             ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
}

const struct zxdg_toplevel_decoration_v1_interface decoration_implementation = {
    .destroy = destroy_resource,
    .set_mode = decoration_set_mode,
    .unset_mode = nullptr,
};

// This global is advertised only when not in client-side mode, so this handler never runs in that
// mode.
void decoration_manager_get(wl_client* client, wl_resource* resource, std::uint32_t id,
                            wl_resource*) {
  wl_resource* decoration = wl_resource_create(client, &zxdg_toplevel_decoration_v1_interface,
                                               wl_resource_get_version(resource), id);
  wl_resource_set_implementation(decoration, &decoration_implementation, nullptr, nullptr);
}

const struct zxdg_decoration_manager_v1_interface decoration_manager_implementation = {
    .destroy = destroy_resource,
    .get_toplevel_decoration = decoration_manager_get,
};

// wl_seat
void pointer_set_cursor(wl_client*, wl_resource*, std::uint32_t, wl_resource* surface,
                        std::int32_t x, std::int32_t y) {
  say(std::string("set cursor ") + (surface != nullptr ? "surface" : "none") + " hotspot " +
      std::to_string(x) + " " + std::to_string(y));
}

const struct wl_pointer_interface pointer_implementation = {
    .set_cursor = pointer_set_cursor,
    .release = destroy_resource,
};
const struct wl_keyboard_interface keyboard_implementation = {.release = destroy_resource};

// The latest pointer is stored, and the script steps send to it.
void seat_get_pointer(wl_client* client, wl_resource* resource, std::uint32_t id) {
  fake.pointer =
      wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(fake.pointer, &pointer_implementation, nullptr, nullptr);
}
void seat_get_keyboard(wl_client* client, wl_resource* resource, std::uint32_t id) {
  fake.keyboard =
      wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(fake.keyboard, &keyboard_implementation, nullptr, nullptr);
}

const struct wl_seat_interface seat_implementation = {
    .get_pointer = seat_get_pointer,
    .get_keyboard = seat_get_keyboard,
    .get_touch = nullptr,
    .release = destroy_resource,
};

// Creates a resource for a bound global at the version the client asked for and installs its
// handlers. The resource is stored through kept only when a caller needs it later.
template <class Implementation>
void bind_global(wl_client* client, const wl_interface* interface, std::uint32_t version,
                 std::uint32_t id, const Implementation* implementation,
                 wl_resource** kept = nullptr) {
  wl_resource* resource = wl_resource_create(client, interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, implementation, nullptr, nullptr);
  if (kept != nullptr) *kept = resource;
}

void bind_compositor(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  bind_global(client, &wl_compositor_interface, version, id, &compositor_implementation);
}
void bind_wm_base(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  bind_global(client, &xdg_wm_base_interface, version, id, &wm_base_implementation);
}
void bind_decoration_manager(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  bind_global(client, &zxdg_decoration_manager_v1_interface, version, id,
              &decoration_manager_implementation);
}
void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* seat = nullptr;
  bind_global(client, &wl_seat_interface, version, id, &seat_implementation, &seat);
  // Advertising both capabilities makes the client ask for a pointer and a keyboard.
  wl_seat_send_capabilities(seat, WL_SEAT_CAPABILITY_POINTER | WL_SEAT_CAPABILITY_KEYBOARD);
}
void bind_output(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  fake.output = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(fake.output, nullptr, nullptr, nullptr);
  // Geometry is reported as 300 × 200 with a 1600 × 1200 mode at 60000 mHz, which is 60 Hz.
  wl_output_send_geometry(fake.output, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "fake", "fake",
                          WL_OUTPUT_TRANSFORM_NORMAL);
  wl_output_send_mode(fake.output, WL_OUTPUT_MODE_CURRENT, 1600, 1200, 60000);
  // The scale and done events exist only from version 2 of wl_output, so a client bound at version
  // 1 gets neither.
  if (version >= WL_OUTPUT_SCALE_SINCE_VERSION)
    wl_output_send_scale(fake.output, fake.output_scale);
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(fake.output);
}

wl_listener client_created;

// The compositor ends with the client that made the window (the tests'
// readiness probes connect and go without one).
void on_client_destroyed(wl_listener* listener, void* data) {
  wl_list_remove(&listener->link);
  delete listener;
  if (static_cast<wl_client*>(data) != fake.window_client) return;
  say("client gone");
  wl_display_terminate(fake.display);
}

// Attaches a destroy listener to every client, including probes that never make a window.
void on_client_created(wl_listener*, void* data) {
  auto* destroyed = new wl_listener{};
  destroyed->notify = on_client_destroyed;
  wl_client_add_destroy_listener(static_cast<wl_client*>(data), destroyed);
}

bool make_keymap() {
  // NO_ENVIRONMENT_NAMES stops the host's XKB_DEFAULT_* variables from changing the keymap, so the
  // same rules, model and us layout give the same text each run.
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (context == nullptr) return false;
  const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) return false;
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  fake.keymap = text;
  std::free(text);
  // Shift's modifier index turned into its single-bit mask, as wl_keyboard.modifiers expects.
  fake.shift_mask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <socket name> <output scale> [drop|error|client-side]\n",
                 argv[0]);
    return 2;
  }
  // The output scale is taken as typed. It is sent to the client and multiplies the 300 × 200 size
  // that triggers close.
  fake.output_scale = std::atoi(argv[2]);
  if (argc == 4) fake.failure = argv[3];
  // Any third argument other than drop, error or client-side only sets failure and matches no
  // branch.
  fake.client_side = fake.failure == "client-side";
  if (!make_keymap()) {
    std::fprintf(stderr, "no keymap\n");
    return 1;
  }
  fake.display = wl_display_create();
  if (wl_display_add_socket(fake.display, argv[1]) != 0) {
    std::perror("wl_display_add_socket");
    return 1;
  }
  // wl_shm is registered here, so the client's buffers are shared-memory buffers that
  // surface_commit can read.
  wl_display_init_shm(fake.display);
  wl_global_create(fake.display, &wl_compositor_interface, 4, nullptr, bind_compositor);
  wl_global_create(fake.display, &xdg_wm_base_interface, 2, nullptr, bind_wm_base);
  if (!fake.client_side) {
    wl_global_create(fake.display, &zxdg_decoration_manager_v1_interface, 1, nullptr,
                     bind_decoration_manager);
  }
  wl_global_create(fake.display, &wl_seat_interface, 5, nullptr, bind_seat);
  wl_global_create(fake.display, &wl_output_interface, 2, nullptr, bind_output);
  client_created.notify = on_client_created;
  wl_display_add_client_created_listener(fake.display, &client_created);
  // Printed once the socket exists, so a test waiting for this line can connect.
  say("ready");
  // Runs until on_client_destroyed terminates the display when the window's client disconnects.
  wl_display_run(fake.display);
  wl_display_destroy(fake.display);
  return 0;
}
