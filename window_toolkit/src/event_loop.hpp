#pragma once

// The window toolkit: one event loop per process over a Wayland or X11
// display connection, one kind of window, and the pixel presenter. The loop
// delivers events to one handler on the thread that runs it; only
// EventLoopProxy may be used from other threads.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "window_toolkit/src/display_backend.hpp"

namespace window_toolkit {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// The logical keys the toolkit tells apart; every other key is Other.
enum class Key { Enter, Space, Tab, Escape, Other };
enum class ElementState { Pressed, Released };
enum class MouseButton { Left, Right, Middle, Other };

struct ModifiersState {
  bool shift = false;
  bool operator==(const ModifiersState&) const = default;
};

// Events of the one window.
namespace window_event {
// The new inner size in physical pixels.
struct Resized {
  PhysicalSize size;
};
struct ScaleFactorChanged {
  double scale_factor = 1;
};
struct CloseRequested {};
struct Focused {
  bool focused = false;
};
struct ModifiersChanged {
  ModifiersState modifiers;
};
// Physical pixels, origin at the inner area's top left.
struct CursorMoved {
  double x = 0;
  double y = 0;
};
struct CursorLeft {};
struct MouseInput {
  ElementState state = ElementState::Pressed;
  MouseButton button = MouseButton::Left;
};
// `repeat` is true for a press the key's auto-repeat produced.
struct KeyboardInput {
  Key key = Key::Other;
  ElementState state = ElementState::Pressed;
  bool repeat = false;
};
// Coalesced: several requests before the next delivery give one event.
struct RedrawRequested {};
}  // namespace window_event

using WindowEventKind = std::variant<window_event::Resized, window_event::ScaleFactorChanged,
                                     window_event::CloseRequested, window_event::Focused,
                                     window_event::ModifiersChanged, window_event::CursorMoved,
                                     window_event::CursorLeft, window_event::MouseInput,
                                     window_event::KeyboardInput, window_event::RedrawRequested>;

// Delivered once, when the loop is running and windows can be created.
struct Resumed {};
// Delivered before every sleep of the loop.
struct AboutToWait {};
// What a proxy sent, in send order.
struct UserEvent {
  std::any payload;
};
struct WindowEvent {
  WindowEventKind event;
};

using Event = std::variant<Resumed, AboutToWait, UserEvent, WindowEvent>;

// A text's coverage, 0-255 per pixel, row-major.
struct TitleImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> coverage;
};

// Draws the window's title for a title bar the toolkit draws itself, at
// `scale` physical pixels per logical pixel; called again when the scale
// changes.
using TitleRasterizer = std::function<TitleImage(const std::string& title, double scale)>;

struct WindowAttributes {
  std::string title;  // UTF-8
  // Wayland: the xdg_toplevel app id. X11: WM_CLASS, with the instance the id
  // and the class the id with its first letter upper case.
  std::string app_id;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool visible = true;
  bool resizable = true;
  // Where the display server draws no decorations the toolkit draws a title
  // bar; without a rasterizer its title is left out.
  bool decorated = true;
  TitleRasterizer title_rasterizer;
};

// The pixel presenter of one window: a buffer of width * height words
// 0x00RRGGBB, row-major, presented as the window's content. Shares the
// window's connection state, so it may outlive the Window object (it then
// fails or does nothing), but not the EventLoop.
class Surface {
 public:
  virtual ~Surface() = default;
  virtual support::Result<void, std::string> resize(std::uint32_t width, std::uint32_t height) = 0;
  // Valid until the next resize or present.
  virtual support::Result<std::span<std::uint32_t>, std::string> buffer() = 0;
  virtual support::Result<void, std::string> present() = 0;
};

// A window of the loop. Destroyed before the EventLoop.
class Window {
 public:
  virtual ~Window() = default;
  // Physical pixels.
  virtual PhysicalSize inner_size() const = 0;
  // Physical pixels per logical pixel (X11: Xft.dpi / 96, 1 when unset;
  // Wayland: the largest scale of the outputs the surface is on).
  virtual double scale_factor() const = 0;
  // The inner area's top left on the screen, where the server tells it.
  virtual std::optional<PhysicalPosition> inner_position() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void request_redraw() = 0;
  virtual support::Result<std::unique_ptr<Surface>, std::string> create_surface() = 0;
};

// What the handler may do while the loop runs.
class ActiveEventLoop {
 public:
  virtual ~ActiveEventLoop() = default;
  virtual support::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) = 0;
  // The loop returns once the current event has been handled.
  virtual void exit() = 0;
  virtual bool exiting() const = 0;
  // Sleep at most until then when next idle (kept until changed); nullopt
  // sleeps until an event arrives.
  virtual void set_wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

namespace detail {
struct ProxyChannel;
}

// Posts user events into the loop from any thread; copies share one queue.
class EventLoopProxy {
 public:
  explicit EventLoopProxy(std::shared_ptr<detail::ProxyChannel> channel);
  // False, and the payload dropped, once the loop has ended.
  bool send_event(std::any payload) const;

 private:
  std::shared_ptr<detail::ProxyChannel> channel_;
};

using EventHandler = std::function<void(Event event, ActiveEventLoop& loop)>;

class EventLoop {
 public:
  // Connects to the display of the back end, whose symbol tables
  // check_backend_symbols has filled. One loop per process: a second
  // creation fails with an error text, even after the first has ended.
  static support::Result<std::unique_ptr<EventLoop>, std::string> create(DisplayBackend backend);

  virtual ~EventLoop() = default;
  virtual EventLoopProxy create_proxy() = 0;
  // Resumed once, then until exit(): display events, user events, pending
  // redraws, AboutToWait, sleep. An error (the display connection lost, a
  // protocol error) ends the loop with its text.
  virtual support::Result<void, std::string> run(EventHandler handler) = 0;
};

}  // namespace window_toolkit
