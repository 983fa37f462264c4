/*
 * Creates the X11 back end's window and the software surface that draws into it. create_x11_window
 * scales the logical attributes to physical pixels, creates the xcb window, records its id and
 * size in the shared Connection, and writes the window manager properties. X11Window and
 * X11Surface each hold that Connection and read its window field, so once the window is destroyed
 * and the field is 0 their methods do nothing or fail. The surface keeps its own pixel buffer and
 * uploads it in strips on present. write_size_hints and propose_scaled_size are also exposed
 * through the connection header.
 */
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "window_toolkit/src/x11/x11_connection.hpp"

namespace window_toolkit::x11 {

namespace {

// Rounds and clamps to 1..32767, the same limit resize enforces; a NaN fails `physical >= 1` and
// also yields 1. For example, 800 at scale 1.25 gives 1000, and 0.3 at scale 1 rounds to 0 and
// becomes 1.
std::uint32_t to_physical(double logical, double scale) {
  const double physical = std::round(logical * scale);
  if (!(physical >= 1)) return 1;
  if (physical > 32767) return 32767;
  return static_cast<std::uint32_t>(physical);
}

// WM_NAME is Latin-1; characters outside ASCII become '?' there (the
// UTF-8 _NET_WM_NAME carries the real title).
std::string ascii_title(const std::string& title) {
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    const auto byte = static_cast<unsigned char>(title[i]);
    // ASCII bytes are copied; a lead byte adds one '?' and continuation bytes (10xxxxxx) add
    // nothing, so each multi-byte UTF-8 character becomes a single '?': "é" (two bytes) gives "?".
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else if ((byte & 0xc0) != 0x80) {
      out += '?';
    }
  }
  return out;
}

// Always replaces the whole property. `count` is in units of `format` bits, not bytes: 18 means
// eighteen 32-bit words for the size hints.
void set_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                  std::uint8_t format, std::size_t count, const void* data) {
  xcb().xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, format,
                            static_cast<std::uint32_t>(count), data);
}

// The screen's root visual as 0x00RRGGBB in 32-bit pixels, or why not.
support::Result<std::uint8_t, std::string> check_visual(const Connection& connection) {
  const xcb_screen_t* screen = connection.screen;
  const xcb_visualtype_t* visual = nullptr;
  std::uint8_t depth = 0;
  // The outer loop's `!visual` test ends the search, because the inner break only leaves the
  // visual loop. If no visual matches, depth stays 0.
  for (auto depths = xcb().xcb_screen_allowed_depths_iterator(screen); depths.rem > 0 && !visual;
       xcb().xcb_depth_next(&depths)) {
    for (auto visuals = xcb().xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb().xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen->root_visual) {
        visual = visuals.data;
        depth = depths.data->depth;
        break;
      }
    }
  }
  std::uint8_t bits_per_pixel = 0;
  const xcb_setup_t* setup = xcb().xcb_get_setup(connection.xcb);
  const xcb_format_t* formats = xcb().xcb_setup_pixmap_formats(setup);
  const int format_count = xcb().xcb_setup_pixmap_formats_length(setup);
  // When several pixmap formats share the depth, the last one wins. bits_per_pixel stays 0 when
  // none matches, which the check below rejects.
  for (int i = 0; i < format_count; ++i) {
    if (formats[i].depth == depth) bits_per_pixel = formats[i].bits_per_pixel;
  }
  if (visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR ||
      visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff ||
      (depth != 24 && depth != 32) || bits_per_pixel != 32) {
    return support::fail(
        "The X11 screen's visual is not supported (depth " + std::to_string(depth) + ", " +
        std::to_string(bits_per_pixel) +
        "-bit pixels): the setup window needs a 24- or 32-bit TrueColor visual with 8-bit red, "
        "green and blue");
  }
  return depth;
}

class X11Surface final : public Surface {
 public:
  // window_ is captured here, so present can detect a window that was destroyed by comparing it
  // with the connection's current window.
  X11Surface(std::shared_ptr<Connection> connection, std::uint8_t depth, xcb_gcontext_t gc)
      : connection_(std::move(connection)), window_(connection_->window), depth_(depth), gc_(gc) {}

  ~X11Surface() override {
    // The GC is freed only while the connection is still open.
    if (connection_->xcb != nullptr) xcb().xcb_free_gc(connection_->xcb, gc_);
  }

  // Each call discards the old contents and zero-fills a new buffer. After a failed allocation the
  // surface is 0x0 and present draws nothing. 32767 squared words fits easily in size_t.
  support::Result<void, std::string> resize(std::uint32_t width, std::uint32_t height) override {
    if (width > 32767 || height > 32767) {
      return support::fail("The surface size " + std::to_string(width) + "x" +
                           std::to_string(height) + " exceeds the X11 limit of 32767");
    }
    try {
      pixels_.assign(std::size_t{width} * height, 0);
    } catch (const std::bad_alloc&) {
      pixels_.clear();
      width_ = height_ = 0;
      return support::fail(std::string("Could not allocate the surface buffer"));
    }
    width_ = width;
    height_ = height;
    return {};
  }

  // Row-major width*height words; a later resize invalidates the span.
  support::Result<std::span<std::uint32_t>, std::string> buffer() override {
    return std::span<std::uint32_t>(pixels_);
  }

  support::Result<void, std::string> present() override {
    xcb_connection_t* c = connection_->xcb;
    if (c == nullptr) return support::fail(std::string("The X11 connection is closed"));
    // Its window is gone: nothing to show.
    if (connection_->window != window_ || width_ == 0 || height_ == 0) return {};
    // Every row is a full Z-pixmap scanline of 32-bit pixels, so no padding is needed.
    const std::size_t row_bytes = std::size_t{width_} * 4;
    // xcb_put_image's fixed part is 24 bytes.
    const std::size_t max_bytes = std::size_t{xcb().xcb_get_maximum_request_length(c)} * 4;
    // The maximum request length is in 4-byte units. For example, 262140 units is 1048560 bytes;
    // with width 1000 a row is 4000 bytes, so each strip holds (1048560-24)/4000 = 262 rows.
    const std::size_t rows_per_strip = max_bytes > 24 ? (max_bytes - 24) / row_bytes : 0;
    if (rows_per_strip == 0) {
      return support::fail(std::string("A surface row exceeds the X server's request length"));
    }
    // An MSB-first server expects big-endian words, so each strip is byte-reversed into swapped_.
    // That scratch buffer is reused across strips and calls.
    const bool swap = xcb().xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (std::uint32_t y = 0; y < height_;) {
      const auto rows =
          static_cast<std::uint32_t>(std::min<std::size_t>(rows_per_strip, height_ - y));
      const std::uint32_t* strip = pixels_.data() + std::size_t{y} * width_;
      const std::size_t words = std::size_t{rows} * width_;
      const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(strip);
      if (swap) {
        swapped_.resize(words);
        for (std::size_t i = 0; i < words; ++i) swapped_[i] = __builtin_bswap32(strip[i]);
        data = reinterpret_cast<const std::uint8_t*>(swapped_.data());
      }
      // Each strip lands at x 0 and at its first row y; the data is words*4 bytes at the depth
      // that check_visual found.
      xcb().xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_,
                          static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(rows), 0,
                          static_cast<std::int16_t>(y), 0, depth_,
                          static_cast<std::uint32_t>(words * 4), data);
      y += rows;
    }
    xcb().xcb_flush(c);
    // Only a broken connection is reported here; the flush does not wait for the server to handle
    // the images.
    if (auto error = connection_error(c); !error.empty()) return support::fail(std::move(error));
    return {};
  }

 private:
  std::shared_ptr<Connection> connection_;
  xcb_window_t window_;
  std::uint8_t depth_;
  xcb_gcontext_t gc_;
  std::vector<std::uint32_t> pixels_;
  std::vector<std::uint32_t> swapped_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

class X11Window final : public Window {
 public:
  explicit X11Window(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // The window field is reset even when the connection is closed, so surfaces and later calls see
  // the window as gone.
  ~X11Window() override {
    if (connection_->xcb != nullptr && connection_->window != 0) {
      xcb().xcb_destroy_window(connection_->xcb, connection_->window);
      xcb().xcb_flush(connection_->xcb);
    }
    connection_->window = 0;
  }

  PhysicalSize inner_size() const override { return {connection_->width, connection_->height}; }
  double scale_factor() const override { return connection_->scale_factor; }

  // A blocking round trip that maps the window's origin into root coordinates. xcb allocates the
  // reply, so it is released with free.
  std::optional<PhysicalPosition> inner_position() const override {
    xcb_connection_t* c = connection_->xcb;
    if (c == nullptr || connection_->window == 0) return std::nullopt;
    auto cookie =
        xcb().xcb_translate_coordinates(c, connection_->window, connection_->screen->root, 0, 0);
    xcb_translate_coordinates_reply_t* reply =
        xcb().xcb_translate_coordinates_reply(c, cookie, nullptr);
    if (reply == nullptr) return std::nullopt;
    PhysicalPosition position{reply->dst_x, reply->dst_y};
    std::free(reply);
    return position;
  }

  void set_visible(bool visible) override {
    if (connection_->xcb == nullptr || connection_->window == 0) return;
    if (visible) {
      xcb().xcb_map_window(connection_->xcb, connection_->window);
    } else {
      xcb().xcb_unmap_window(connection_->xcb, connection_->window);
    }
  }

  // Only forwards to the loop's sink; without a sink nothing happens.
  void request_redraw() override {
    if (connection_->sink != nullptr) connection_->sink->request_redraw();
  }

  support::Result<std::unique_ptr<Surface>, std::string> create_surface() override {
    if (connection_->xcb == nullptr || connection_->window == 0) {
      return support::fail(std::string("The window is gone"));
    }
    auto depth = check_visual(*connection_);
    if (!depth) return support::fail(std::move(depth.error()));
    // The visual is checked on every call. Graphics exposures are off, so put_image does not
    // generate GraphicsExpose or NoExpose events. The surface takes ownership of the GC and frees
    // it.
    const xcb_gcontext_t gc = xcb().xcb_generate_id(connection_->xcb);
    const std::uint32_t no_exposures = 0;
    xcb().xcb_create_gc(connection_->xcb, gc, connection_->window, XCB_GC_GRAPHICS_EXPOSURES,
                        &no_exposures);
    return std::unique_ptr<Surface>(std::make_unique<X11Surface>(connection_, *depth, gc));
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

// Field 0 holds the flags: 1<<4 marks the minimum size and 1<<5 the maximum. For example, a
// minimum of 400x300 at scale 2 writes 800x600.
void write_size_hints(const Connection& connection) {
  // WM_SIZE_HINTS: flags, x, y, width, height, min w/h, max w/h, increments,
  // aspects, base size, gravity.
  std::uint32_t hints[18] = {};
  constexpr std::uint32_t min_size_flag = 1u << 4;
  constexpr std::uint32_t max_size_flag = 1u << 5;
  if (connection.has_min_size) {
    hints[0] |= min_size_flag;
    hints[5] = to_physical(connection.min_width, connection.scale_factor);
    hints[6] = to_physical(connection.min_height, connection.scale_factor);
  }
  // A fixed-size window overrides any minimum: both minimum and maximum become the current
  // physical size.
  if (!connection.resizable) {
    hints[0] |= min_size_flag | max_size_flag;
    hints[5] = hints[7] = connection.width;
    hints[6] = hints[8] = connection.height;
  }
  set_property(connection.xcb, connection.window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
               32, 18, hints);
}

// Converts the current physical size back to logical with the old scale, then forward with the new
// one. For example, 1000x750 at 1.25 is 800x600 logical, which becomes 1600x1200 at scale 2.
// Connection's width and height stay unchanged here.
void propose_scaled_size(const Connection& connection, double old_scale) {
  const std::uint32_t size[] = {
      to_physical(connection.width / old_scale, connection.scale_factor),
      to_physical(connection.height / old_scale, connection.scale_factor)};
  xcb().xcb_configure_window(connection.xcb, connection.window,
                             XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
}

namespace {

// WM_CLASS, _NET_WM_PID with WM_CLIENT_MACHINE, and WM_HINTS asking for
// the keyboard input.
void write_identity(const Connection& connection, const std::string& app_id) {
  xcb_connection_t* c = connection.xcb;
  if (!app_id.empty()) {
    // WM_CLASS holds two NUL-terminated strings, the instance and the class; the class uppercases
    // only the first byte, so "editor" becomes "editor\0Editor\0".
    std::string wm_class = app_id;
    wm_class += '\0';
    wm_class += static_cast<char>(std::toupper(static_cast<unsigned char>(app_id[0])));
    wm_class.append(app_id, 1);
    wm_class += '\0';
    set_property(c, connection.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wm_class.size(),
                 wm_class.data());
  }
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so strlen stays bounded even
  // if the name was truncated. The PID is written only together with the host name.
  if (gethostname(host, sizeof host - 1) == 0) {
    set_property(c, connection.window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                 std::strlen(host), host);
    const auto pid = static_cast<std::uint32_t>(getpid());
    set_property(c, connection.window, connection.atoms.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
  }
  // flags (InputHint), input, initial state, icon pixmap, icon window,
  // icon position, icon mask, window group.
  const std::uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
  // Flag 1 says the input field is valid, and input 1 asks the window manager to give keyboard
  // focus.
  set_property(c, connection.window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
}

}  // namespace

support::Result<std::unique_ptr<Window>, std::string> create_x11_window(
    std::shared_ptr<Connection> connection, const WindowAttributes& attributes) {
  xcb_connection_t* c = connection->xcb;
  const xcb_screen_t* screen = connection->screen;
  const double scale = connection->scale_factor;
  // The requested logical size becomes the physical size at the connection's current scale.
  const std::uint32_t width = to_physical(attributes.inner_size.width, scale);
  const std::uint32_t height = to_physical(attributes.inner_size.height, scale);

  const xcb_window_t window = xcb().xcb_generate_id(c);
  // xcb takes the values in increasing bit order of the mask, so the array must follow the order
  // BACK_PIXEL, BIT_GRAVITY, EVENT_MASK. North-west gravity keeps existing contents at the
  // top-left on resize.
  const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BIT_GRAVITY | XCB_CW_EVENT_MASK;
  const std::uint32_t values[] = {
      screen->black_pixel,
      XCB_GRAVITY_NORTH_WEST,
      XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_KEY_PRESS |
          XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
          XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
          XCB_EVENT_MASK_LEAVE_WINDOW | XCB_EVENT_MASK_FOCUS_CHANGE,
  };
  xcb().xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
  // These fields must be set before write_size_hints, which reads the window, size, scale and
  // minimum from the Connection.
  connection->window = window;
  connection->width = width;
  connection->height = height;
  connection->resizable = attributes.resizable;
  connection->has_min_size = attributes.min_inner_size.has_value();
  if (attributes.min_inner_size) {
    connection->min_width = attributes.min_inner_size->width;
    connection->min_height = attributes.min_inner_size->height;
  }
  // Creating the owner first means the failure return below destroys the window and resets the
  // connection's window to 0.
  auto result = std::make_unique<X11Window>(connection);

  const Atoms& atoms = connection->atoms;
  // Listing WM_DELETE_WINDOW lets the window manager send a close message instead of killing the
  // client.
  set_property(c, window, atoms.wm_protocols, XCB_ATOM_ATOM, 32, 1, &atoms.wm_delete_window);
  set_property(c, window, atoms.net_wm_name, atoms.utf8_string, 8, attributes.title.size(),
               attributes.title.data());
  const std::string wm_name = ascii_title(attributes.title);
  set_property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, wm_name.size(), wm_name.data());
  write_size_hints(*connection);
  write_identity(*connection, attributes.app_id);
  if (!attributes.decorated) {
    // _MOTIF_WM_HINTS: flags (decorations), functions, decorations, input mode, status.
    const std::uint32_t motif[5] = {2, 0, 0, 0, 0};
    // Flag 2 marks the decorations field as valid, and decorations 0 asks for none.
    set_property(c, window, atoms.motif_wm_hints, atoms.motif_wm_hints, 32, 5, motif);
  }
  const Cursor cursor = xlib().XcursorLibraryLoadCursor(connection->display, "left_ptr");
  // If the named cursor cannot be loaded, the window keeps the cursor it inherits from its parent.
  if (cursor != 0) {
    const std::uint32_t cursor_value = static_cast<std::uint32_t>(cursor);
    xcb().xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor_value);
  }
  if (attributes.visible) xcb().xcb_map_window(c, window);
  // The flush sends every request above; connection_error then catches a connection lost during
  // creation.
  xcb().xcb_flush(c);
  if (auto error = connection_error(c); !error.empty()) return support::fail(std::move(error));
  return std::unique_ptr<Window>(std::move(result));
}

}  // namespace window_toolkit::x11
