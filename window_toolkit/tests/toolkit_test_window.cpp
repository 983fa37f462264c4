// A window on the toolkit alone, for the tests: shows one window, fills
// every frame with one colour and writes each event as a line on standard
// output.
//
//   toolkit_test_window x11|wayland <title> <colour as RRGGBB>
//
// A line "user <n>" comes from a proxy thread that sends 1, 2, 3 once the
// loop runs. The program ends on a close request or Escape, printing
// "exit"; a loop error prints "loop error: <text>" and exits with 1. Its
// last line, once the loop and its connection are gone, is "closed".

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "window_toolkit/src/event_loop.hpp"
#include "window_toolkit/src/library_probe.hpp"

namespace wt = window_toolkit;

namespace {

// Flushes after every line so that a test reading the pipe sees each event as it happens, even if
// the process is killed later.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* key_name(wt::Key key) {
  switch (key) {
    case wt::Key::Enter:
      return "enter";
    case wt::Key::Space:
      return "space";
    case wt::Key::Tab:
      return "tab";
    case wt::Key::Escape:
      return "escape";
    case wt::Key::Other:
      return "other";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

const char* button_name(wt::MouseButton button) {
  switch (button) {
    case wt::MouseButton::Left:
      return "left";
    case wt::MouseButton::Right:
      return "right";
    case wt::MouseButton::Middle:
      return "middle";
    case wt::MouseButton::Other:
      return "other";
  }
  return "?";
}

const char* state_name(wt::ElementState state) {
  return state == wt::ElementState::Pressed ? "pressed" : "released";
}

// The program's whole state, driven only from the event loop's callback. window and surface are
// created on Resumed. proxy points to main's proxy, which outlives the loop.
struct App {
  std::string title;
  std::uint32_t colour = 0;
  std::unique_ptr<wt::Window> window;
  std::unique_ptr<wt::Surface> surface;
  std::thread sender;
  wt::EventLoopProxy* proxy = nullptr;
  int exit_code = 0;

  // Reports the error and ends the loop with exit code 1. The loop's own result is still checked
  // separately in main.
  void fail(wt::ActiveEventLoop& loop, const std::string& text) {
    say("error: " + text);
    exit_code = 1;
    loop.exit();
  }

  // The surface is resized to the window's current inner size before a buffer is taken, so the
  // buffer's pixel count matches the window. Every pixel is then set to the one colour.
  void redraw(wt::ActiveEventLoop& loop) {
    const wt::PhysicalSize size = window->inner_size();
    if (auto resized = surface->resize(size.width, size.height); !resized) {
      return fail(loop, resized.error());
    }
    auto buffer = surface->buffer();
    if (!buffer) return fail(loop, buffer.error());
    for (std::uint32_t& pixel : *buffer) pixel = colour;
    if (auto presented = surface->present(); !presented) return fail(loop, presented.error());
    say("presented " + std::to_string(size.width) + " " + std::to_string(size.height));
  }

  void on_window_event(const wt::WindowEventKind& event, wt::ActiveEventLoop& loop) {
    namespace we = wt::window_event;
    if (const auto* e = std::get_if<we::Resized>(&event)) {
      say("resized " + std::to_string(e->size.width) + " " + std::to_string(e->size.height));
    } else if (const auto* e = std::get_if<we::ScaleFactorChanged>(&event)) {
      say("scale " + std::to_string(e->scale_factor));
    } else if (std::holds_alternative<we::CloseRequested>(event)) {
      say("close requested");
      say("exit");
      loop.exit();
    } else if (const auto* e = std::get_if<we::Focused>(&event)) {
      say(e->focused ? "focused" : "unfocused");
    } else if (const auto* e = std::get_if<we::ModifiersChanged>(&event)) {
      say(std::string("modifiers shift=") + (e->modifiers.shift ? "1" : "0"));
    } else if (const auto* e = std::get_if<we::CursorMoved>(&event)) {
      say("cursor " + std::to_string(static_cast<long>(e->x)) + " " +
          std::to_string(static_cast<long>(e->y)));
    } else if (std::holds_alternative<we::CursorLeft>(event)) {
      say("cursor left");
    } else if (const auto* e = std::get_if<we::MouseInput>(&event)) {
      say(std::string("mouse ") + state_name(e->state) + " " + button_name(e->button));
    } else if (const auto* e = std::get_if<we::KeyboardInput>(&event)) {
      say(std::string("key ") + state_name(e->state) + " " + key_name(e->key) +
          (e->repeat ? " repeat" : ""));
      // Only a fresh press ends the program. Releases and auto-repeats of Escape are only logged.
      if (e->key == wt::Key::Escape && e->state == wt::ElementState::Pressed && !e->repeat) {
        say("exit");
        loop.exit();
      }
    } else if (std::holds_alternative<we::RedrawRequested>(event)) {
      redraw(loop);
    }
  }

  void handle(wt::Event event, wt::ActiveEventLoop& loop) {
    if (std::holds_alternative<wt::Resumed>(event)) {
      say("resumed");
      wt::WindowAttributes attributes;
      attributes.title = title;
      attributes.inner_size = {360, 380};
      attributes.min_inner_size = wt::LogicalSize{360, 380};
      // The window is created hidden and shown only after its surface exists.
      attributes.visible = false;
      attributes.app_id = "toolkit-test-window";
      auto created = loop.create_window(attributes);
      if (!created) return fail(loop, created.error());
      window = std::move(*created);
      auto surface_made = window->create_surface();
      if (!surface_made) return fail(loop, surface_made.error());
      surface = std::move(*surface_made);
      window->set_visible(true);
      const wt::PhysicalSize size = window->inner_size();
      say("window " + std::to_string(size.width) + " " + std::to_string(size.height) + " scale " +
          std::to_string(window->scale_factor()));
      // The first frame is drawn when the loop delivers RedrawRequested, not here.
      window->request_redraw();
      // The thread captures its own copy of the proxy and sends 1, 2 and 3 from outside the loop's
      // thread. Each arrives as a UserEvent line.
      sender = std::thread([copy = *proxy] {
        for (int i = 1; i <= 3; ++i) copy.send_event(i);
      });
    } else if (auto* user = std::get_if<wt::UserEvent>(&event)) {
      say("user " + std::to_string(std::any_cast<int>(user->payload)));
    } else if (auto* window_event = std::get_if<wt::WindowEvent>(&event)) {
      on_window_event(window_event->event, loop);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s x11|wayland <title> <RRGGBB>\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const wt::DisplayBackend backend =
      which == "wayland" ? wt::DisplayBackend::Wayland : wt::DisplayBackend::X11;
  auto libraries = wt::probe_backend_libraries(backend);
  if (!libraries) {
    say("error: " + libraries.error());
    return 1;
  }
  // Libraries are probed and their symbols checked before a loop exists, so either failure ends
  // the program with 1 without touching the display.
  if (auto checked = wt::check_backend_symbols(backend, *libraries); !checked) {
    say("error: " + checked.error());
    return 1;
  }
  auto loop = wt::EventLoop::create(backend);
  if (!loop) {
    say("error: " + loop.error());
    return 1;
  }
  // A second loop is attempted while the first is alive. Only a failure is printed, and the
  // program continues either way.
  if (auto second = wt::EventLoop::create(backend); !second) say("second loop: " + second.error());

  wt::EventLoopProxy proxy = (*loop)->create_proxy();
  App app;
  app.title = argv[2];
  // The colour is parsed as hexadecimal. Text that does not parse gives 0, which is black.
  app.colour = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 16));
  app.proxy = &proxy;
  auto ran = (*loop)->run([&app](wt::Event event, wt::ActiveEventLoop& active) {
    app.handle(std::move(event), active);
  });
  // The sender thread is joined before main's proxy is used again or destroyed.
  if (app.sender.joinable()) app.sender.join();
  // Reports whether the proxy still accepts an event once run has returned.
  say(std::string("send after end: ") + (proxy.send_event(0) ? "accepted" : "refused"));
  // The surface is dropped first, then the window, and both before the loop. The loop is reset
  // last, so "closed" is printed only after all of them are gone.
  app.surface.reset();
  app.window.reset();
  if (!ran) say("loop error: " + ran.error());
  loop->reset();
  say("closed");
  return ran ? app.exit_code : 1;
}
