// The Wayland window (wl_surface with the xdg_toplevel role, server-side
// decorations when offered) and its presenter (wl_shm buffers in memfds).

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "window_toolkit/src/scale.hpp"
#include "window_toolkit/src/wayland/wayland_connection.hpp"
#include "window_toolkit/src/wayland/wayland_shm.hpp"

namespace window_toolkit::wayland {

namespace {

// Buffers a surface keeps: one on screen, one the compositor may still
// read, one to draw into.
constexpr std::size_t kMaxBuffers = 3;

// data is the WindowCore pointer registered with every listener in create_window. The core lives
// as long as the window or any of its surfaces holds its shared_ptr.
WindowCore& core_of(void* data) { return *static_cast<WindowCore*>(data); }

void surface_enter(void* data, wl_surface*, wl_output* output) {
  WindowCore& core = core_of(data);
  // Each entered output is kept once, even if enter repeats, so the single erase in surface_leave
  // removes it completely; the connection is then asked to update the window scale.
  if (std::find(core.entered_outputs.begin(), core.entered_outputs.end(), output) ==
      core.entered_outputs.end()) {
    core.entered_outputs.push_back(output);
  }
  core.connection->update_window_scale();
}

void surface_leave(void* data, wl_surface*, wl_output* output) {
  WindowCore& core = core_of(data);
  std::erase(core.entered_outputs, output);
  core.connection->update_window_scale();
}

const wl_surface_listener surface_listener = {
    .enter = surface_enter,
    .leave = surface_leave,
};

// Converts the logical content size, without the bar, to physical pixels at the current scale.
// This is the size that Resized events and inner_size report.
PhysicalSize physical_size(const WindowCore& core) {
  return PhysicalSize{physical_extent(core.logical_width, core.scale),
                      physical_extent(core.logical_height, core.scale)};
}

// The minimum size is the frame's: the content's and the bar's.
void send_size_limits(WindowCore& core) {
  // Only a change of bar height since the last call sends the limits again, so the limits follow
  // the bar appearing or going away.
  const std::int32_t bar = core.bar_height();
  if (bar == core.sent_min_height) return;
  core.sent_min_height = bar;
  // A fixed-size window pins both minimum and maximum to its current frame. For example, 400x300
  // content with a 30-unit bar asks for exactly 400x330. A resizable window sends only a minimum,
  // and only when one was given.
  if (!core.resizable) {
    xdg_toplevel_set_min_size(core.toplevel, core.logical_width, core.logical_height + bar);
    xdg_toplevel_set_max_size(core.toplevel, core.logical_width, core.logical_height + bar);
  } else if (core.min_width > 0) {
    xdg_toplevel_set_min_size(core.toplevel, core.min_width, core.min_height + bar);
  }
}

void xdg_surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
  WindowCore& core = core_of(data);
  // Acknowledged at once; the size and states it applies were collected by toplevel_configure just
  // before.
  xdg_surface_ack_configure(surface, serial);
  ++core.connection->stats().configures;
  // restyled catches state changes that need a redraw even when the size stays the same.
  const bool restyled = core.maximized != core.pending_maximized ||
                        core.fullscreen != core.pending_fullscreen ||
                        core.activated != core.pending_activated;
  const bool was_tiled = core.maximized || core.fullscreen;
  core.maximized = core.pending_maximized;
  core.fullscreen = core.pending_fullscreen;
  core.activated = core.pending_activated;
  const bool tiled = core.maximized || core.fullscreen;
  // Entering maximized or full screen remembers the floating content size, so that leaving can
  // restore it when the compositor sends zero.
  if (tiled && !was_tiled) {
    core.restore_width = core.logical_width;
    core.restore_height = core.logical_height;
  }
  send_size_limits(core);
  // A zero dimension leaves that dimension to us: back from maximized or
  // full screen, the size before. The size is the frame's: a bar of ours
  // comes off the content's height.
  std::int32_t width = core.configure_width > 0 ? core.configure_width : core.logical_width;
  // Example: a 600-high configure with a 30-high bar of ours gives 570 content rows. The result
  // never drops below 1.
  std::int32_t content_height = core.configure_height > 0
                                    ? std::max(1, core.configure_height - core.bar_height())
                                    : core.logical_height;
  if (was_tiled && !tiled) {
    if (core.configure_width <= 0) width = core.restore_width;
    if (core.configure_height <= 0) content_height = core.restore_height;
  }
  const bool resized = width != core.logical_width || content_height != core.logical_height;
  core.logical_width = width;
  core.logical_height = content_height;
  // first makes the very first configure request a redraw even when the size matches the requested
  // one, since nothing has been attached yet.
  const bool first = !core.configured;
  core.configured = true;
  if (resized) core.connection->sink().post(window_event::Resized{physical_size(core)});
  // redraw_pending carries a redraw asked for before the surface was configured (see
  // request_redraw and present), so it is issued here.
  if (first || resized || restyled || core.redraw_pending) {
    core.redraw_pending = false;
    core.connection->sink().request_redraw();
  }
}

const xdg_surface_listener xdg_surface_listener_ = {.configure = xdg_surface_configure};

void toplevel_configure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                        wl_array* states) {
  WindowCore& core = core_of(data);
  // Only records the configure; it takes effect at the xdg_surface.configure that follows.
  core.configure_width = width;
  core.configure_height = height;
  // The states array is taken as the complete set, so every flag is cleared and set again only if
  // it is listed.
  core.pending_maximized = core.pending_fullscreen = core.pending_activated = false;
  const auto* state = static_cast<const std::uint32_t*>(states->data);
  // wl_array.size is in bytes, so it is divided by the element size to count the uint32 states.
  for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
    core.pending_maximized |= state[i] == XDG_TOPLEVEL_STATE_MAXIMIZED;
    core.pending_fullscreen |= state[i] == XDG_TOPLEVEL_STATE_FULLSCREEN;
    core.pending_activated |= state[i] == XDG_TOPLEVEL_STATE_ACTIVATED;
  }
}

void toplevel_close(void* data, xdg_toplevel*) {
  core_of(data).connection->sink().post(window_event::CloseRequested{});
}

const xdg_toplevel_listener toplevel_listener = {
    .configure = toplevel_configure,
    .close = toplevel_close,
    .configure_bounds = nullptr,
    .wm_capabilities = nullptr,
};

// Applied with the xdg_surface.configure that follows.
void decoration_configure(void* data, zxdg_toplevel_decoration_v1*, std::uint32_t mode) {
  WindowCore& core = core_of(data);
  // Any other mode leaves the title bar to the toolkit.
  core.server_side = mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE;
  core.connection->stats().server_side_decorations = core.server_side;
}

// The bar into the first `bar_rows` rows of a frame buffer `width` wide.
void draw_bar(WindowCore& core, std::uint32_t* pixels, std::uint32_t width,
              std::uint32_t bar_rows) {
  const double scale = core.scale;
  // The title image is rasterized again only when a rasterizer exists and the scale differs from
  // the one the image was made for.
  if (core.title_rasterizer && core.title_image_scale != scale) {
    core.title_image = crop_title(core.title_rasterizer(core.title, scale));
    core.title_image_scale = scale;
  }
  const FrameGeometry geometry = frame_geometry({width, 0}, scale);
  const FrameLook look{core.activated, core.maximized, core.frame_input.hovered(),
                       core.frame_input.pressed()};
  // The span covers exactly the bar rows: width * bar_rows words from the start of the frame
  // buffer.
  draw_title_bar(std::span<std::uint32_t>(pixels, std::size_t{width} * bar_rows), geometry, look,
                 core.title_rasterizer ? &core.title_image : nullptr);
}

// The window geometry leaves nothing out of the surface; it is sent once a
// bar of ours has been drawn, and whenever the frame's size changes after.
void send_window_geometry(WindowCore& core, std::int32_t width, std::int32_t height) {
  // An unchanged frame size is not sent again.
  if (width == core.geometry_width && height == core.geometry_height) return;
  // With nothing sent yet (geometry_width 0) and no bar of ours, no geometry is set at all. Once
  // one has been sent, later sizes keep being sent even if the bar goes away.
  if (core.geometry_width == 0 && core.bar_height() == 0) return;
  core.geometry_width = width;
  core.geometry_height = height;
  xdg_surface_set_window_geometry(core.xdg, 0, 0, width, height);
}

const zxdg_toplevel_decoration_v1_listener decoration_listener = {
    .configure = decoration_configure,
};

std::int32_t logical_pixels(double value) {
  // The negated comparison also maps NaN to 1. The value is then clamped to 65535 and rounded; for
  // example, 0.4 gives 1 and 799.6 gives 800.
  if (!(value >= 1)) return 1;
  if (value > 65535) return 65535;
  return static_cast<std::int32_t>(std::lround(value));
}

class WaylandSurface;

// One wl_buffer with its size in buffer pixels, bar rows included. busy is true from attach until
// the compositor's release. owner lets the free release callback reach the surface that made the
// buffer.
struct ShmBuffer {
  WaylandSurface* owner = nullptr;
  ShmMemory memory;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool busy = false;
};

// Declared ahead so the listener table can refer to it before WaylandSurface is complete.
void buffer_release(void* data, wl_buffer*);

const wl_buffer_listener buffer_listener = {.release = buffer_release};

// Hands out pixel spans for the content and presents them. Up to kMaxBuffers shm buffers rotate
// between drawing and the compositor. A buffer is taken by buffer(), attached by present(), and
// freed again by released().
class WaylandSurface final : public Surface {
 public:
  explicit WaylandSurface(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

  support::Result<void, std::string> resize(std::uint32_t width, std::uint32_t height) override {
    if (width == 0 || height == 0) {
      return support::fail(std::string("The surface size must not be zero"));
    }
    // Rejects content that ShmMemory could never allocate, before any state changes.
    if (static_cast<std::uint64_t>(width) * height * 4 > INT32_MAX) {
      return support::fail(fmt::format("The surface size {}x{} is too large", width, height));
    }
    width_ = width;
    height_ = height;
    // Bar rows in buffer pixels, fixed at resize: a 30-unit bar at scale 2 gives 60 rows above the
    // content.
    bar_rows_ = static_cast<std::uint32_t>(core_->bar_height() * core_->scale);
    // Any buffer handed out before the resize is forgotten, so the next buffer() call picks one of
    // the new size.
    current_ = nullptr;
    using_scratch_ = false;
    // Free buffers of another size go now, busy ones when released.
    std::erase_if(buffers_, [&](const std::unique_ptr<ShmBuffer>& buffer) {
      // Busy buffers cannot be destroyed while the compositor may read them; released() drops them
      // when they come back.
      return !buffer->busy && !fits(*buffer);
    });
    return {};
  }

  support::Result<std::span<std::uint32_t>, std::string> buffer() override {
    if (width_ == 0) return support::fail(std::string("The surface has no size"));
    const std::size_t words = static_cast<std::size_t>(width_) * height_;
    // Until present, repeated calls return the same span. The order is: the current buffer, then
    // scratch, then a free buffer of the right size, then a new buffer while fewer than three
    // exist, and finally scratch.
    if (current_ != nullptr) return content_of(*current_);
    if (using_scratch_) return std::span<std::uint32_t>(scratch_.data(), words);
    for (auto& buffer : buffers_) {
      if (!buffer->busy && fits(*buffer)) {
        current_ = buffer.get();
        return content_of(*current_);
      }
    }
    // The vector owns each buffer through a unique_ptr, so the ShmBuffer addresses registered with
    // the release listeners stay valid as it grows.
    if (buffers_.size() < kMaxBuffers) {
      auto created = create_buffer();
      if (!created) return support::fail(std::move(created.error()));
      current_ = *created;
      return content_of(*current_);
    }
    // Every buffer is still the compositor's: draw off screen, skip this
    // frame, and redraw once one comes back.
    scratch_.resize(words);
    using_scratch_ = true;
    return std::span<std::uint32_t>(scratch_.data(), words);
  }

  support::Result<void, std::string> present() override {
    if (!core_->alive) return support::fail(std::string("The window is gone"));
    // Calling buffer() here lets present work even when nothing was drawn. The buffer taken is
    // handed off and current_ cleared, so the next frame takes another.
    auto pixels = buffer();
    if (!pixels) return support::fail(std::move(pixels.error()));
    ShmBuffer* shown = std::exchange(current_, nullptr);
    // A frame drawn into scratch is dropped. redraw_on_release_ makes the next release ask for a
    // new frame.
    if (std::exchange(using_scratch_, false)) {
      redraw_on_release_ = true;
      return {};
    }
    if (!core_->visible || !core_->configured) {
      // Nothing may be attached before the compositor's first configure,
      // which asks for a redraw itself.
      core_->redraw_pending = core_->visible;
      return {};
    }
    // The integer part of the scale. Example: a 1001-pixel-wide buffer at scale 2 is not
    // presented.
    const std::int32_t scale = core_->scale;
    // A buffer drawn for another scale would not divide into surface
    // pixels; the Resized event of the change brings the right one.
    if (width_ % static_cast<std::uint32_t>(scale) != 0 ||
        height_ % static_cast<std::uint32_t>(scale) != 0) {
      return {};
    }
    WaylandConnection& connection = *core_->connection;
    // Drawn for a frame with another bar (the decorations changed hands):
    // the next frame has the right one.
    if (bar_rows_ != static_cast<std::uint32_t>(core_->bar_height() * scale)) {
      connection.sink().request_redraw();
      return {};
    }
    // The bar is painted into the top rows just before attaching, so content drawing through
    // content_of never touches it.
    if (bar_rows_ > 0) draw_bar(*core_, shown->memory.pixels(), width_, bar_rows_);
    // Geometry is in surface units. With content 1600x1080 plus 60 bar rows at scale 2, this is
    // 800x570.
    send_window_geometry(*core_, static_cast<std::int32_t>(width_) / scale,
                         static_cast<std::int32_t>(height_ + bar_rows_) / scale);
    // The buffer scale is sent only when it changes, and only to compositors that know the
    // request; otherwise committed_buffer_scale stays as it was.
    if (scale != core_->committed_buffer_scale &&
        connection.compositor_version() >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) {
      wl_surface_set_buffer_scale(core_->surface, scale);
      core_->committed_buffer_scale = scale;
    }
    wl_surface_attach(core_->surface, shown->memory.buffer(), 0, 0);
    // damage_buffer covers the buffer pixels exactly. Older compositors get damage in surface
    // coordinates, stretched to INT32_MAX so the whole surface is covered.
    if (connection.compositor_version() >= WL_SURFACE_DAMAGE_BUFFER_SINCE_VERSION) {
      wl_surface_damage_buffer(core_->surface, 0, 0, static_cast<std::int32_t>(width_),
                               static_cast<std::int32_t>(height_ + bar_rows_));
    } else {
      wl_surface_damage(core_->surface, 0, 0, INT32_MAX, INT32_MAX);
    }
    wl_surface_commit(core_->surface);
    // Busy until the compositor's wl_buffer.release arrives.
    shown->busy = true;
    WaylandStats& stats = connection.stats();
    ++stats.frames_presented;
    stats.last_buffer_width = width_;
    stats.last_buffer_height = height_ + bar_rows_;
    stats.client_side_decorations = bar_rows_ > 0;
    stats.last_buffer_scale = core_->committed_buffer_scale;
    return {};
  }

  void released(ShmBuffer& buffer) {
    buffer.busy = false;
    ++core_->connection->stats().buffers_released;
    // A buffer of an old size is destroyed on release; erasing its unique_ptr runs ShmMemory's
    // destructor, so buffer must not be used after this point.
    if (!fits(buffer)) {
      std::erase_if(buffers_,
                    [&](const std::unique_ptr<ShmBuffer>& kept) { return kept.get() == &buffer; });
    }
    // One redraw per dropped frame, and none once the window is gone.
    if (std::exchange(redraw_on_release_, false) && core_->alive) {
      core_->connection->sink().request_redraw();
    }
  }

 private:
  bool fits(const ShmBuffer& buffer) const {
    // The stored buffer height includes the bar, so it is compared against the content plus
    // bar_rows_.
    return buffer.width == width_ && buffer.height == height_ + bar_rows_;
  }

  // The content's rows, below the bar's.
  std::span<std::uint32_t> content_of(ShmBuffer& buffer) const {
    // Skips the bar rows: the content starts width_ * bar_rows_ words into the buffer.
    return std::span<std::uint32_t>(buffer.memory.pixels() + std::size_t{width_} * bar_rows_,
                                    std::size_t{width_} * height_);
  }

  support::Result<ShmBuffer*, std::string> create_buffer() {
    // The buffer is moved into buffers_ only after ShmMemory::create succeeds, so a failed
    // creation frees the partial buffer here.
    auto buffer = std::make_unique<ShmBuffer>();
    buffer->owner = this;
    buffer->width = width_;
    buffer->height = height_ + bar_rows_;
    if (auto made = ShmMemory::create(buffer->memory, core_->connection->shm(), width_,
                                      buffer->height, WL_SHM_FORMAT_XRGB8888);
        !made) {
      return support::fail(std::move(made.error()));
    }
    // The ShmBuffer's own address is the listener data that buffer_release casts back.
    wl_buffer_add_listener(buffer->memory.buffer(), &buffer_listener, buffer.get());
    ++core_->connection->stats().buffers_created;
    buffers_.push_back(std::move(buffer));
    return buffers_.back().get();
  }

  std::shared_ptr<WindowCore> core_;
  std::vector<std::unique_ptr<ShmBuffer>> buffers_;
  std::vector<std::uint32_t> scratch_;
  // The content's size; buffers carry bar_rows_ rows of the bar above it.
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t bar_rows_ = 0;
  // The buffer handed out by buffer() and not yet presented.
  ShmBuffer* current_ = nullptr;
  bool using_scratch_ = false;
  bool redraw_on_release_ = false;
};

void buffer_release(void* data, wl_buffer*) {
  // Valid as long as the buffer is in its owner's buffers_, since erasing it also destroys the
  // wl_buffer that delivers this event.
  auto& buffer = *static_cast<ShmBuffer*>(data);
  buffer.owner->released(buffer);
}

class WaylandWindow final : public Window {
 public:
  explicit WaylandWindow(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

  ~WaylandWindow() override {
    WindowCore& core = *core_;
    // Detached from the connection first, then the protocol objects are destroyed from the
    // decoration down to the surface.
    core.connection->detach_window(&core);
    if (core.decoration != nullptr) zxdg_toplevel_decoration_v1_destroy(core.decoration);
    xdg_toplevel_destroy(core.toplevel);
    xdg_surface_destroy(core.xdg);
    wl_surface_destroy(core.surface);
    // The cleared fields matter because surfaces share the core and may outlive the window:
    // present then fails on alive, and released requests no redraw.
    core.decoration = nullptr;
    core.toplevel = nullptr;
    core.xdg = nullptr;
    core.surface = nullptr;
    core.alive = false;
    core.visible = false;
    core.configured = false;
  }

  PhysicalSize inner_size() const override { return physical_size(*core_); }

  double scale_factor() const override { return core_->scale; }

  // Wayland does not tell clients where their surfaces are.
  std::optional<PhysicalPosition> inner_position() const override { return std::nullopt; }

  void set_visible(bool visible) override {
    WindowCore& core = *core_;
    if (visible == core.visible) return;
    core.visible = visible;
    // Every show starts over with an initial commit, so the previous configure no longer counts.
    core.configured = false;
    if (visible) {
      // The initial commit, without a buffer: the compositor answers with
      // the first configure, which asks for the first redraw.
      core.redraw_pending = true;
      wl_surface_commit(core.surface);
    } else {
      // A null buffer unmaps; showing again starts over with an initial
      // commit.
      wl_surface_attach(core.surface, nullptr, 0, 0);
      wl_surface_commit(core.surface);
    }
  }

  void request_redraw() override {
    // Before the first configure, the redraw is only remembered; xdg_surface_configure issues it.
    if (core_->configured) {
      core_->connection->sink().request_redraw();
    } else {
      core_->redraw_pending = true;
    }
  }

  support::Result<std::unique_ptr<Surface>, std::string> create_surface() override {
    // Each surface shares the core, which keeps it readable after the window is destroyed.
    return std::unique_ptr<Surface>(std::make_unique<WaylandSurface>(core_));
  }

 private:
  std::shared_ptr<WindowCore> core_;
};

}  // namespace

support::Result<std::unique_ptr<Window>, std::string> WaylandConnection::create_window(
    const WindowAttributes& attributes) {
  // Shared by the window and its surfaces; the listeners registered below get its raw pointer.
  auto core = std::make_shared<WindowCore>();
  core->connection = this;
  core->scale = initial_scale();
  // Clamped by logical_pixels to 1..65535; fractional sizes round.
  core->logical_width = logical_pixels(attributes.inner_size.width);
  core->logical_height = logical_pixels(attributes.inner_size.height);
  core->surface = wl_compositor_create_surface(compositor_);
  wl_surface_add_listener(core->surface, &surface_listener, core.get());
  core->xdg = xdg_wm_base_get_xdg_surface(wm_base_, core->surface);
  xdg_surface_add_listener(core->xdg, &xdg_surface_listener_, core.get());
  core->toplevel = xdg_surface_get_toplevel(core->xdg);
  xdg_toplevel_add_listener(core->toplevel, &toplevel_listener, core.get());
  // Title and app id are set before the initial commit that set_visible makes.
  xdg_toplevel_set_title(core->toplevel, attributes.title.c_str());
  if (!attributes.app_id.empty())
    xdg_toplevel_set_app_id(core->toplevel, attributes.app_id.c_str());
  core->title = attributes.title;
  core->title_rasterizer = attributes.title_rasterizer;
  core->decorated = attributes.decorated;
  // Until the compositor answers, the decorations asked of it are taken as
  // its own.
  core->server_side = attributes.decorated && decoration_manager_ != nullptr;
  core->resizable = attributes.resizable;
  if (attributes.min_inner_size) {
    core->min_width = logical_pixels(attributes.min_inner_size->width);
    core->min_height = logical_pixels(attributes.min_inner_size->height);
  }
  // Sent after the minimum size is known, before the first commit.
  send_size_limits(*core);
  // Without the decoration protocol, or when the compositor answers client
  // side, the toolkit draws the title bar.
  if (attributes.decorated && decoration_manager_ != nullptr) {
    core->decoration =
        zxdg_decoration_manager_v1_get_toplevel_decoration(decoration_manager_, core->toplevel);
    zxdg_toplevel_decoration_v1_add_listener(core->decoration, &decoration_listener, core.get());
    zxdg_toplevel_decoration_v1_set_mode(core->decoration,
                                         ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
  }
  // Registered with the connection before the window can be shown below.
  attach_window(core.get());
  auto window = std::make_unique<WaylandWindow>(core);
  // set_visible makes the bufferless initial commit; the compositor's first configure then asks
  // for the first frame.
  if (attributes.visible) window->set_visible(true);
  return std::unique_ptr<Window>(std::move(window));
}

}  // namespace window_toolkit::wayland
