/*
 * Runs the X11 back end: a display opened through Xlib but read through xcb, with XKB supplying
 * key symbols and modifier state. create_x11_backend opens it on a detached thread with a
 * deadline. open interns atoms, watches root property changes for Xft.dpi, reads the scale and
 * sets up the keyboard. dispatch and prepare_poll then drain xcb's queue through handle, which
 * routes events for the one window in the shared Connection to the loop sink. A protocol error or
 * a broken connection fails the loop.
 */
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <bitset>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "window_toolkit/src/scale.hpp"
#include "window_toolkit/src/x11/x11_connection.hpp"
#include "window_toolkit/src/xkb_symbols.hpp"

namespace window_toolkit::x11 {

// The Display of a lost connection, kept reachable (one loop per process:
// at most one).
Display* abandoned_display = nullptr;

namespace {

// Keeps the libraries holding these functions mapped for the rest of the
// process.
void keep_mapped(std::initializer_list<void*> functions) {
  // RTLD_NOLOAD only takes another reference on a library that is already loaded, and
  // RTLD_NODELETE keeps it from ever being unmapped. An abandoned opening thread can therefore
  // keep running that code.
  for (void* function : functions) {
    Dl_info info{};
    if (dladdr(function, &info) != 0 && info.dli_fname != nullptr) {
      dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
  }
}

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  // Waits for the reply. only_if_exists is 0, so a missing atom is created; a failed request gives
  // 0.
  auto cookie =
      xcb().xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb().xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return 0;
  xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

class X11Backend final : public Backend {
 public:
  explicit X11Backend(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}

  ~X11Backend() override {
    // xkb objects are released in the reverse order of creation.
    if (state_ != nullptr) xkb().xkb_state_unref(state_);
    if (keymap_ != nullptr) xkb().xkb_keymap_unref(keymap_);
    if (context_ != nullptr) xkb().xkb_context_unref(context_);
    // Xlib ends the process when it finds its connection broken, also in
    // XCloseDisplay; a lost connection's Display is left to the process.
    if (connection_->display != nullptr) {
      if (connection_error(connection_->xcb).empty()) {
        xlib().XCloseDisplay(connection_->display);
      } else {
        abandoned_display = connection_->display;
      }
    }
    // Windows sharing this Connection then see it as closed: connection_error reports a null xcb
    // as closed.
    connection_->display = nullptr;
    connection_->xcb = nullptr;
    connection_->window = 0;
    connection_->sink = nullptr;
  }

  support::Result<void, std::string> open() {
    // A null name makes Xlib use DISPLAY, which the error message repeats.
    Display* display = xlib().XOpenDisplay(nullptr);
    if (display == nullptr) {
      const char* name = std::getenv("DISPLAY");
      return support::fail("Could not open the X11 display \"" +
                           std::string(name != nullptr ? name : "") + "\"");
    }
    connection_->display = display;
    connection_->xcb = xlib().XGetXCBConnection(display);
    // xcb owns the event queue, so events are read with xcb_poll_for_event rather than through
    // Xlib.
    xlib().XSetEventQueueOwner(display, XCBOwnsEventQueue);
    xcb_connection_t* c = connection_->xcb;

    int screen_number = xlib().XDefaultScreen(display);
    xcb_screen_iterator_t screens = xcb().xcb_setup_roots_iterator(xcb().xcb_get_setup(c));
    // Steps to the default screen, failing if the setup lists fewer screens.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb().xcb_screen_next(&screens);
    if (screens.rem == 0) return support::fail(std::string("The X11 display has no such screen"));
    connection_->screen = screens.data;

    Atoms& atoms = connection_->atoms;
    atoms.wm_protocols = intern(c, "WM_PROTOCOLS");
    atoms.wm_delete_window = intern(c, "WM_DELETE_WINDOW");
    atoms.net_wm_name = intern(c, "_NET_WM_NAME");
    atoms.utf8_string = intern(c, "UTF8_STRING");
    atoms.motif_wm_hints = intern(c, "_MOTIF_WM_HINTS");
    atoms.net_wm_pid = intern(c, "_NET_WM_PID");
    // intern returns 0 on failure; checking the connection here turns a broken connection into an
    // error instead of zero atoms.
    if (auto error = connection_error(c); !error.empty()) return support::fail(std::move(error));

    // Follow Xft.dpi changes on the root window.
    const std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb().xcb_change_window_attributes(c, connection_->screen->root, XCB_CW_EVENT_MASK,
                                       &root_events);
    // Read once here; later changes arrive as RESOURCE_MANAGER property events on the root.
    connection_->scale_factor = read_scale_factor(*connection_);

    if (auto keyboard = open_keyboard(); !keyboard) return keyboard;
    // Sends the root event mask and the XKB selections made above.
    xcb().xcb_flush(c);
    return {};
  }

  int fd() const override { return xcb().xcb_get_file_descriptor(connection_->xcb); }

  support::Result<void, std::string> dispatch() override {
    while (xcb_generic_event_t* event = xcb().xcb_poll_for_event(connection_->xcb)) {
      // Each event is freed after handling. The first failure returns and leaves the rest queued.
      auto handled = handle(event);
      std::free(event);
      if (!handled) return handled;
    }
    return check_connection();
  }

  support::Result<void, std::string> prepare_poll() override {
    // Requests must reach the server before the loop sleeps on the socket.
    xcb().xcb_flush(connection_->xcb);
    // Replies waited for since the last dispatch may have queued events
    // that the socket no longer announces.
    while (xcb_generic_event_t* event = xcb().xcb_poll_for_queued_event(connection_->xcb)) {
      auto handled = handle(event);
      std::free(event);
      if (!handled) return handled;
    }
    return check_connection();
  }

  // Nothing to do after polling: dispatch does all the reading.
  support::Result<void, std::string> after_poll(short) override { return {}; }

  support::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override {
    return create_x11_window(connection_, attributes);
  }

 private:
  support::Result<void, std::string> check_connection() {
    if (auto error = connection_error(connection_->xcb); !error.empty()) {
      return support::fail(std::move(error));
    }
    return {};
  }

  support::Result<void, std::string> open_keyboard() {
    xcb_connection_t* c = connection_->xcb;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint8_t base_error = 0;
    // Records xkb_event_base_, the single event code under which every XKB event arrives, so that
    // handle can recognise them.
    if (xkb_x11().xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                              XKB_X11_MIN_MINOR_XKB_VERSION,
                                              XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, &major, &minor,
                                              &xkb_event_base_, &base_error) == 0) {
      return support::fail(std::string("The X server does not offer the XKB extension"));
    }
    device_id_ = xkb_x11().xkb_x11_get_core_keyboard_device_id(c);
    if (device_id_ < 0) return support::fail(std::string("The X server has no core keyboard"));
    context_ = xkb().xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (context_ == nullptr) return support::fail(std::string("Could not create the xkb context"));
    // The keymap and state come from the server's core keyboard device, not from local rules.
    if (!load_keymap()) return support::fail(std::string("Could not read the X11 keyboard map"));

    const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                 XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
    const std::uint16_t map_parts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
        XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    const std::uint16_t state_parts =
        XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LATCH |
        XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
        XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.affectState = state_parts;
    details.stateDetails = state_parts;
    // Selects new-keyboard, map and state notifications for the core keyboard, so the keymap and
    // modifiers follow changes made on the server.
    xkb_x11().xcb_xkb_select_events_aux(c, static_cast<xcb_xkb_device_spec_t>(device_id_), events,
                                        0, 0, map_parts, map_parts, &details);

    // A held key then repeats as presses without releases in between.
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto cookie =
        xkb_x11().xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0);
    // Waits for the reply and discards it.
    std::free(xkb_x11().xcb_xkb_per_client_flags_reply(c, cookie, nullptr));
    return {};
  }

  bool load_keymap() {
    xkb_keymap* keymap = xkb_x11().xkb_x11_keymap_new_from_device(
        context_, connection_->xcb, device_id_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) return false;
    // The new keymap and state are built completely before the old pair is released, so a failure
    // keeps the old pair in use.
    xkb_state* state =
        xkb_x11().xkb_x11_state_new_from_device(keymap, connection_->xcb, device_id_);
    if (state == nullptr) {
      xkb().xkb_keymap_unref(keymap);
      return false;
    }
    if (state_ != nullptr) xkb().xkb_state_unref(state_);
    if (keymap_ != nullptr) xkb().xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    return true;
  }

  void update_modifiers() {
    // Only the effective Shift state is tracked; an event is posted only when it changes.
    const bool shift = xkb().xkb_state_mod_name_is_active(state_, XKB_MOD_NAME_SHIFT,
                                                          XKB_STATE_MODS_EFFECTIVE) > 0;
    if (shift == shift_) return;
    shift_ = shift;
    post(window_event::ModifiersChanged{ModifiersState{shift}});
  }

  void post(WindowEventKind event) { connection_->sink->post(std::move(event)); }

  bool for_window(xcb_window_t window) const {
    return connection_->window != 0 && window == connection_->window;
  }

  void handle_xkb(const xcb_generic_event_t* event) {
    // Every XKB event carries its kind in the second byte and the device
    // after the time.
    const auto* any = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
    // Notifications for other devices are ignored.
    if (any->deviceID != device_id_) return;
    switch (any->xkbType) {
      case XCB_XKB_NEW_KEYBOARD_NOTIFY:
      case XCB_XKB_MAP_NOTIFY:
        load_keymap();
        update_modifiers();
        break;
      case XCB_XKB_STATE_NOTIFY:
        // The state follows the server's masks instead of being updated key by key.
        xkb().xkb_state_update_mask(state_, any->baseMods, any->latchedMods, any->lockedMods,
                                    static_cast<xkb_layout_index_t>(any->baseGroup),
                                    static_cast<xkb_layout_index_t>(any->latchedGroup),
                                    static_cast<xkb_layout_index_t>(any->lockedGroup));
        update_modifiers();
        break;
      default:
        break;
    }
  }

  void handle_key(const xcb_key_press_event_t* event, bool pressed) {
    if (!for_window(event->event)) return;
    const xcb_keycode_t code = event->detail;
    // The keysym comes from the current XKB state, so it reflects Shift and the layout group.
    const Key key = logical_key_from_keysym(xkb().xkb_state_key_get_one_sym(state_, code));
    if (pressed) {
      // held_ is indexed by keycode (0..255). With detectable auto-repeat, a second press without
      // a release in between is reported as a repeat.
      const bool repeat = held_[code];
      held_[code] = true;
      post(window_event::KeyboardInput{key, ElementState::Pressed, repeat});
    } else {
      held_[code] = false;
      post(window_event::KeyboardInput{key, ElementState::Released, false});
    }
  }

  static MouseButton mouse_button(xcb_button_t detail) {
    // X core button numbers: 1 is left, 2 middle, 3 right.
    switch (detail) {
      case 1:
        return MouseButton::Left;
      case 2:
        return MouseButton::Middle;
      case 3:
        return MouseButton::Right;
      default:
        return MouseButton::Other;
    }
  }

  support::Result<void, std::string> handle(const xcb_generic_event_t* event) {
    // The top bit only marks events sent by another client, so those are handled like server
    // events. Type 0 is an error.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == 0) {
      const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
      return support::fail("X11 protocol error " + std::to_string(error->error_code) +
                           " (request " + std::to_string(error->major_code) + "." +
                           std::to_string(error->minor_code) + ")");
    }
    // Checked before the switch because XKB events all share this one base code.
    if (type == xkb_event_base_) {
      handle_xkb(event);
      return {};
    }
    switch (type) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE:
        handle_key(reinterpret_cast<const xcb_key_press_event_t*>(event), type == XCB_KEY_PRESS);
        break;
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
        // Buttons 4 to 7 are the wheel.
        if (!for_window(button->event) || (button->detail >= 4 && button->detail <= 7)) break;
        post(window_event::MouseInput{
            type == XCB_BUTTON_PRESS ? ElementState::Pressed : ElementState::Released,
            mouse_button(button->detail)});
        break;
      }
      case XCB_MOTION_NOTIFY: {
        const auto* motion = reinterpret_cast<const xcb_motion_notify_event_t*>(event);
        if (for_window(motion->event))
          post(window_event::CursorMoved{double(motion->event_x), double(motion->event_y)});
        break;
      }
      case XCB_ENTER_NOTIFY: {
        const auto* enter = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
        if (for_window(enter->event))
          post(window_event::CursorMoved{double(enter->event_x), double(enter->event_y)});
        break;
      }
      case XCB_LEAVE_NOTIFY: {
        const auto* leave = reinterpret_cast<const xcb_leave_notify_event_t*>(event);
        // Moving into a child window does not count as leaving.
        if (for_window(leave->event) && leave->detail != XCB_NOTIFY_DETAIL_INFERIOR) {
          post(window_event::CursorLeft{});
        }
        break;
      }
      case XCB_FOCUS_IN:
      case XCB_FOCUS_OUT: {
        const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
        // NotifyPointer focus events are ignored. focused_ keeps repeated focus events from
        // posting twice.
        if (!for_window(focus->event) || focus->detail == XCB_NOTIFY_DETAIL_POINTER) break;
        const bool focused = type == XCB_FOCUS_IN;
        if (focused == focused_) break;
        focused_ = focused;
        // Keys held while the focus was elsewhere never sent their release.
        if (!focused) held_.reset();
        post(window_event::Focused{focused});
        // Shift may have been taken while the focus was elsewhere.
        if (focused && shift_) post(window_event::ModifiersChanged{ModifiersState{true}});
        break;
      }
      case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (!for_window(configure->window)) break;
        // ConfigureNotify also reports moves; only a size change posts Resized and asks for a
        // redraw.
        if (configure->width != connection_->width || configure->height != connection_->height) {
          connection_->width = configure->width;
          connection_->height = configure->height;
          post(window_event::Resized{PhysicalSize{configure->width, configure->height}});
          connection_->sink->request_redraw();
        }
        break;
      }
      case XCB_EXPOSE: {
        const auto* expose = reinterpret_cast<const xcb_expose_event_t*>(event);
        if (for_window(expose->window)) connection_->sink->request_redraw();
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        // Only a WM_PROTOCOLS message in 32-bit format naming WM_DELETE_WINDOW is a close request.
        if (for_window(message->window) && message->type == connection_->atoms.wm_protocols &&
            message->format == 32 &&
            message->data.data32[0] == connection_->atoms.wm_delete_window) {
          post(window_event::CloseRequested{});
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        // Only a RESOURCE_MANAGER change on the root window can change the scale.
        if (property->window != connection_->screen->root ||
            property->atom != XCB_ATOM_RESOURCE_MANAGER) {
          break;
        }
        const double scale = read_scale_factor(*connection_);
        if (scale == connection_->scale_factor) break;
        const double old_scale = std::exchange(connection_->scale_factor, scale);
        // Without a window, the new scale is only stored.
        if (connection_->window != 0) {
          write_size_hints(*connection_);
          propose_scaled_size(*connection_, old_scale);
          post(window_event::ScaleFactorChanged{scale});
          connection_->sink->request_redraw();
        }
        break;
      }
      // A core keyboard mapping change reloads the keymap from the device.
      case XCB_MAPPING_NOTIFY:
        load_keymap();
        break;
      default:
        break;
    }
    return {};
  }

  std::shared_ptr<Connection> connection_;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  std::int32_t device_id_ = -1;
  std::uint8_t xkb_event_base_ = 0;
  std::bitset<256> held_;
  bool shift_ = false;
  bool focused_ = false;
};

}  // namespace

std::string connection_error(xcb_connection_t* connection) {
  // An empty string means the connection is healthy; callers test for empty().
  if (connection == nullptr) return "The X11 connection is closed";
  const int error = xcb().xcb_connection_has_error(connection);
  if (error == 0) return {};
  const char* why = "the connection failed";
  switch (error) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      why = "an extension is not supported";
      break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      why = "out of memory";
      break;
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      why = "a request exceeded the server's maximum length";
      break;
    case XCB_CONN_CLOSED_PARSE_ERR:
      why = "the display name could not be parsed";
      break;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      why = "the server has no such screen";
      break;
    default:
      break;
  }
  return std::string("Lost the connection to the X server (") + why + ")";
}

double read_scale_factor(const Connection& connection) {
  xcb_connection_t* c = connection.xcb;
  // long_length counts 32-bit units, so up to 4 MiB of resources are read.
  auto cookie = xcb().xcb_get_property(c, 0, connection.screen->root, XCB_ATOM_RESOURCE_MANAGER,
                                       XCB_ATOM_STRING, 0, 1 << 20);
  xcb_get_property_reply_t* reply = xcb().xcb_get_property_reply(c, cookie, nullptr);
  // No reply leaves scale 1; an absent property gives an empty string and also 1.
  if (reply == nullptr) return 1;
  std::string resources(static_cast<const char*>(xcb().xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb().xcb_get_property_value_length(reply)));
  std::free(reply);
  double scale = 1;
  std::size_t start = 0;
  while (start < resources.size()) {
    std::size_t end = resources.find('\n', start);
    if (end == std::string::npos) end = resources.size();
    const std::string_view line(resources.data() + start, end - start);
    constexpr std::string_view key = "Xft.dpi:";
    // Every Xft.dpi line is parsed, and a later valid one wins. Example: "Xft.dpi: 144" gives 1.5,
    // since strtod skips the leading space.
    if (line.starts_with(key)) {
      const std::string value(line.substr(key.size()));
      char* parsed_end = nullptr;
      const double dpi = std::strtod(value.c_str(), &parsed_end);
      // Only a parsed DPI in (0, 6144) is used, and the scale is capped at kMaxScaleFactor;
      // anything else keeps the previous value.
      if (parsed_end != value.c_str() && dpi > 0 && dpi < 96 * 64) {
        scale = std::min(dpi / 96, static_cast<double>(kMaxScaleFactor));
      }
    }
    // Steps past the newline. A last line without a newline ends the loop at the string's end.
    start = end + 1;
  }
  return scale;
}

support::Result<std::unique_ptr<Backend>, std::string> create_x11_backend(LoopSink& sink) {
  auto connection = std::make_shared<Connection>();
  connection->sink = &sink;
  // Xlib and xcb wait for the server's setup and replies without a time
  // limit, so the opening runs on a thread of its own and is given up on at
  // the deadline. A thread given up on keeps its back end (and the libraries
  // it runs in) for the rest of the process and never touches them again
  // once it returns: nothing else uses Xlib after a failed opening.
  struct Opening {
    // The mutex decides who finishes: if the thread stores its result first, the caller takes the
    // back end; if the deadline passes first, abandoned is set under the lock and the thread
    // disowns the back end.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    std::unique_ptr<X11Backend> backend;
    support::Result<void, std::string> result;
  };
  auto opening = std::make_shared<Opening>();
  opening->backend = std::make_unique<X11Backend>(connection);
  try {
    std::thread([opening] {
      auto result = opening->backend->open();
      std::lock_guard lock(opening->mutex);
      if (opening->abandoned) {
        // release leaves the back end unowned, so its Display and xkb objects are never destroyed.
        static_cast<void>(opening->backend.release());
        return;
      }
      opening->result = std::move(result);
      opening->done = true;
      opening->finished.notify_one();
    }).detach();
  } catch (const std::system_error& error) {
    return support::fail("Could not open the X11 display: " + std::string(error.what()));
  }
  std::unique_lock lock(opening->mutex);
  // The predicate guards against spurious wakeups. The lock is still held when abandoned is set,
  // so the thread sees either done or abandoned, never both.
  if (!opening->finished.wait_for(lock, kDisplayHandshakeTimeout, [&] { return opening->done; })) {
    opening->abandoned = true;
    // The opening thread may still be running inside these libraries.
    keep_mapped({reinterpret_cast<void*>(xlib().XOpenDisplay),
                 reinterpret_cast<void*>(xlib().XGetXCBConnection),
                 reinterpret_cast<void*>(xcb().xcb_get_setup),
                 reinterpret_cast<void*>(xkb_x11().xkb_x11_setup_xkb_extension),
                 reinterpret_cast<void*>(xkb().xkb_context_new)});
    const char* name = std::getenv("DISPLAY");
    return support::fail(fmt::format("The X11 display \"{}\" did not answer within {} seconds",
                                     name != nullptr ? name : "",
                                     kDisplayHandshakeTimeout.count()));
  }
  // A back end that failed to open is closed here, not on the thread.
  std::unique_ptr<X11Backend> backend = std::move(opening->backend);
  if (!opening->result) return support::fail(std::move(opening->result.error()));
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace window_toolkit::x11
