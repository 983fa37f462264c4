// A small program on the toolkit's Wayland back end for the weston tests:
// shows a window created hidden (as the setup window does), fills every
// frame with one colour, presents a frame every 20 ms, gives a block as the
// title of a title bar the toolkit draws, logs the window's events, the
// presenter's counters and at the end its peak memory on standard output,
// and exits once enough frames were presented at the expected scale.
//
//   wayland_window_program [--frames N] [--scale S] [--width W --height H]
//                          [--exit-on-close 1]
//
// With --exit-on-close the program runs until a close request instead.
// Exit status: 0 done, 1 a toolkit failure (logged), 2 timed out.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "window_toolkit/src/event_loop.hpp"
#include "window_toolkit/src/library_probe.hpp"
#include "window_toolkit/src/wayland/wayland_stats.hpp"

namespace {

using namespace window_toolkit;
using Clock = std::chrono::steady_clock;

// Every pixel of every presented frame is set to this one value in redraw().
constexpr std::uint32_t kColour = 0x002080C0;

// Defaults apply to any flag not given. width and height become the requested inner size. frames
// is how many frames must be presented at a scale factor exactly equal to scale before the program
// finishes.
struct Options {
  int frames = 5;
  double scale = 1;
  double width = 200;
  double height = 150;
  bool exit_on_close = false;
};

// Flushes after each line: stdout to a pipe is fully buffered, so a parent reading the pipe would
// otherwise see lines only when the buffer fills or the process ends.
void log_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The return after the switch covers a value outside the listed enumerators.
const char* key_name(Key key) {
  switch (key) {
    case Key::Enter:
      return "enter";
    case Key::Space:
      return "space";
    case Key::Tab:
      return "tab";
    case Key::Escape:
      return "escape";
    case Key::Other:
      return "other";
  }
  return "?";
}

const char* button_name(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return "left";
    case MouseButton::Right:
      return "right";
    case MouseButton::Middle:
      return "middle";
    case MouseButton::Other:
      return "other";
  }
  return "?";
}

const char* state_name(ElementState state) {
  return state == ElementState::Pressed ? "pressed" : "released";
}

// For example, a size of 400 by 300 gives "400x300".
std::string size_text(PhysicalSize size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// Reads the toolkit's global counters at call time. "server" wins when both decoration flags are
// set; "client" is shown only when the server flag is clear.
std::string stats_text() {
  const auto& stats = wayland::wayland_stats();
  return "frames=" + std::to_string(stats.frames_presented) +
         " created=" + std::to_string(stats.buffers_created) +
         " released=" + std::to_string(stats.buffers_released) +
         " configures=" + std::to_string(stats.configures) +
         " buffer=" + std::to_string(stats.last_buffer_width) + "x" +
         std::to_string(stats.last_buffer_height) +
         " buffer_scale=" + std::to_string(stats.last_buffer_scale) + " decorations=" +
         (stats.server_side_decorations   ? "server"
          : stats.client_side_decorations ? "client"
                                          : "none") +
         " seat=" + (stats.seat ? "yes" : "no");
}

// The process's peak resident memory (VmHWM) in KiB, as text.
std::string peak_memory_kib() {
  // Without /proc the result is "?".
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return "?";
  char line[256];
  std::string peak = "?";
  // Every line is scanned; sscanf converts a value only on the "VmHWM:" line, so a line "VmHWM:
  // 5120 kB" yields "5120", and with no such line the result stays "?".
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long kib = 0;
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) peak = std::to_string(kib);
  }
  std::fclose(status);
  return peak;
}

// Driven through handle(): Resumed creates the window and surface, AboutToWait paces redraw
// requests and decides when to stop, and RedrawRequested fills and presents a frame. main reads
// status() once the loop has returned.
class Program {
 public:
  // The 60-second deadline counts from construction and is checked in about_to_wait(), which turns
  // it into status 2.
  explicit Program(Options options)
      : options_(options), deadline_(Clock::now() + std::chrono::seconds(60)) {}

  int status() const { return status_; }

  // Event kinds other than these three are ignored.
  void handle(Event event, ActiveEventLoop& loop) {
    if (std::holds_alternative<Resumed>(event)) {
      resumed(loop);
    } else if (std::holds_alternative<AboutToWait>(event)) {
      about_to_wait(loop);
    } else if (auto* window_event = std::get_if<WindowEvent>(&event)) {
      on_window_event(window_event->event, loop);
    }
  }

 private:
  // Callers return right after this, so nothing else touches a window or surface that failed to be
  // created.
  void fail(const std::string& text, ActiveEventLoop& loop) {
    log_line("error " + text);
    status_ = 1;
    loop.exit();
  }

  // The window is made visible only after both it and its surface exist. If either creation fails,
  // fail() ends the loop and the window is never shown.
  void resumed(ActiveEventLoop& loop) {
    log_line("resumed");
    WindowAttributes attributes;
    attributes.title = "Wayland test window";
    attributes.inner_size = {options_.width, options_.height};
    attributes.min_inner_size = LogicalSize{100, 80};
    attributes.visible = false;
    attributes.app_id = "wayland-test-window";
    // The title as a block of full coverage, 40 x 10 logical pixels.
    attributes.title_rasterizer = [](const std::string&, double scale) {
      const auto width = static_cast<std::uint32_t>(40 * scale);
      const auto height = static_cast<std::uint32_t>(10 * scale);
      return TitleImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height, 255)};
    };
    auto window = loop.create_window(attributes);
    if (!window) return fail(window.error(), loop);
    window_ = std::move(*window);
    auto surface = window_->create_surface();
    if (!surface) return fail(surface.error(), loop);
    surface_ = std::move(*surface);
    // The cast truncates, so a scale factor of 1.5 is logged as 1.
    log_line("window inner=" + size_text(window_->inner_size()) +
             " scale=" + std::to_string(static_cast<int>(window_->scale_factor())));
    window_->set_visible(true);
  }

  // A resize or scale change sets settled_frames_ back to zero, so only frames presented after the
  // last such change count toward finishing. A close request ends the run only with
  // --exit-on-close; otherwise it is just logged.
  void on_window_event(const WindowEventKind& event, ActiveEventLoop& loop) {
    if (auto* resized = std::get_if<window_event::Resized>(&event)) {
      log_line("event resized " + size_text(resized->size));
      settled_frames_ = 0;
    } else if (auto* scale = std::get_if<window_event::ScaleFactorChanged>(&event)) {
      log_line("event scale_factor_changed " +
               std::to_string(static_cast<int>(scale->scale_factor)));
      settled_frames_ = 0;
    } else if (std::holds_alternative<window_event::CloseRequested>(event)) {
      log_line("event close_requested");
      if (options_.exit_on_close) finish(loop);
    } else if (auto* focused = std::get_if<window_event::Focused>(&event)) {
      log_line(std::string("event focused ") + (focused->focused ? "true" : "false"));
    } else if (auto* modifiers = std::get_if<window_event::ModifiersChanged>(&event)) {
      log_line(std::string("event modifiers shift=") + (modifiers->modifiers.shift ? "1" : "0"));
    } else if (auto* moved = std::get_if<window_event::CursorMoved>(&event)) {
      // snprintf cuts off output that does not fit in 64 bytes instead of overrunning the buffer.
      char text[64];
      std::snprintf(text, sizeof text, "event cursor_moved %.2f %.2f", moved->x, moved->y);
      log_line(text);
    } else if (std::holds_alternative<window_event::CursorLeft>(event)) {
      log_line("event cursor_left");
    } else if (auto* mouse = std::get_if<window_event::MouseInput>(&event)) {
      log_line(std::string("event mouse ") + state_name(mouse->state) + " " +
               button_name(mouse->button));
    } else if (auto* key = std::get_if<window_event::KeyboardInput>(&event)) {
      log_line(std::string("event key ") + state_name(key->state) + " " + key_name(key->key) +
               (key->repeat ? " repeat" : ""));
    } else if (std::holds_alternative<window_event::RedrawRequested>(event)) {
      redraw(loop);
    }
  }

  // The surface is resized to the window's current inner size on every frame before the buffer is
  // taken, so a frame drawn after a Resized event uses the new size.
  void redraw(ActiveEventLoop& loop) {
    const PhysicalSize size = window_->inner_size();
    if (auto resized = surface_->resize(size.width, size.height); !resized) {
      return fail(resized.error(), loop);
    }
    auto buffer = surface_->buffer();
    if (!buffer) return fail(buffer.error(), loop);
    for (std::uint32_t& pixel : *buffer) pixel = kColour;
    if (auto presented = surface_->present(); !presented) return fail(presented.error(), loop);
    // This is an exact comparison of doubles: with --scale 2, only frames presented while
    // scale_factor() returns exactly 2.0 count.
    if (window_->scale_factor() == options_.scale) ++settled_frames_;
    if (!first_presented_) {
      first_presented_ = true;
      log_line("first frame " + size_text(size));
    }
  }

  // Leaves status_ as it is, so a normal finish exits with 0.
  void finish(ActiveEventLoop& loop) {
    log_line("final inner=" + size_text(window_->inner_size()) +
             " scale=" + std::to_string(static_cast<int>(window_->scale_factor())) + " " +
             stats_text() + " peak_kib=" + peak_memory_kib());
    loop.exit();
  }

  // Does nothing until resumed() has stored a window. The finish test also needs at least one
  // buffer released by the compositor, not just enough presented frames. With --exit-on-close, the
  // 60-second deadline still applies.
  void about_to_wait(ActiveEventLoop& loop) {
    if (!window_) return;
    const auto now = Clock::now();
    if (!options_.exit_on_close && settled_frames_ >= options_.frames &&
        wayland::wayland_stats().buffers_released > 0) {
      return finish(loop);
    }
    if (now >= deadline_) {
      log_line("timeout inner=" + size_text(window_->inner_size()) + " " + stats_text());
      status_ = 2;
      loop.exit();
      return;
    }
    // next_frame_ starts at the clock's epoch, so the first call requests a redraw at once; after
    // that, one redraw is requested every 20 ms at most.
    if (now >= next_frame_) {
      window_->request_redraw();
      next_frame_ = now + std::chrono::milliseconds(20);
    }
    // The loop is woken at next_frame_ even when no events arrive.
    loop.set_wait_until(next_frame_);
  }

  Options options_;
  Clock::time_point deadline_;
  Clock::time_point next_frame_{};
  std::unique_ptr<Window> window_;
  std::unique_ptr<Surface> surface_;
  int settled_frames_ = 0;
  bool first_presented_ = false;
  int status_ = 0;
};

// Arguments are read as name/value pairs starting from argv[1]. A trailing name without a value is
// ignored, as is any unknown name. A value that does not parse as a number reads as 0, and
// "--frames 3.9" gives 3.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::strtod(argv[i + 1], nullptr);
    if (name == "--frames") options.frames = static_cast<int>(value);
    if (name == "--scale") options.scale = value;
    if (name == "--width") options.width = value;
    if (name == "--height") options.height = value;
    if (name == "--exit-on-close") options.exit_on_close = value != 0;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The Wayland libraries and their symbols are checked before any event loop is created. Each
  // failure prints one "error" line and exits with 1.
  auto libraries = probe_backend_libraries(DisplayBackend::Wayland);
  if (!libraries) {
    log_line("error " + libraries.error());
    return 1;
  }
  if (auto checked = check_backend_symbols(DisplayBackend::Wayland, *libraries); !checked) {
    log_line("error " + checked.error());
    return 1;
  }
  auto loop = EventLoop::create(DisplayBackend::Wayland);
  if (!loop) {
    log_line("error " + loop.error());
    return 1;
  }
  Program program(options);
  // The lambda captures program by reference; program outlives run() because both live in main's
  // scope.
  auto ran = (*loop)->run(
      [&](Event event, ActiveEventLoop& active) { program.handle(std::move(event), active); });
  if (!ran) {
    log_line("error " + ran.error());
    return 1;
  }
  return program.status();
}
