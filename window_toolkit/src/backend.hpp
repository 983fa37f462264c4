#pragma once

// What the event loop's core needs from a display back end, and what it
// offers the back end. The core owns the loop: it polls the back end's
// connection together with the proxy's wake-up descriptor, delivers the
// window events the back end posts, coalesces redraw requests and sleeps
// until the deadline the application set.
//
// One iteration of the core:
//   dispatch()                 queued and readable events become posts
//   (deliver posts, user events, a pending redraw, AboutToWait)
//   prepare_poll()             flush; may post events it finds queued
//   poll(fd(), wake-up fd, timeout 0 when anything is posted or a redraw is pending)
//   after_poll(revents)        called exactly once after every successful prepare_poll
//
// Any error text returned by a hook ends run() with that text.

#include <chrono>
#include <memory>
#include <string>

#include "support/result.hpp"
#include "window_toolkit/src/event_loop.hpp"
#include "window_toolkit/src/library_probe.hpp"

namespace window_toolkit {

// How long a display server may take over the connection setup (Wayland's
// first round trips, X11's setup and first replies) before the back end gives
// up on it as it would on a refused connection.
inline constexpr std::chrono::seconds kDisplayHandshakeTimeout{5};

// The core's side, handed to the back end when it is created. Only valid on
// the loop's thread and while the EventLoop lives.
class LoopSink {
 public:
  virtual ~LoopSink() = default;
  // Queues a window event; the core delivers queued events in order.
  virtual void post(WindowEventKind event) = 0;
  // Asks for one RedrawRequested (coalesced with requests not yet delivered).
  virtual void request_redraw() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The display connection's descriptor, polled for reading.
  virtual int fd() const = 0;
  // Reads what is readable without blocking and posts the events it holds.
  virtual support::Result<void, std::string> dispatch() = 0;
  // Before the core polls: send buffered requests and, for Wayland, announce
  // the read (prepare_read, dispatching what is queued until it succeeds).
  virtual support::Result<void, std::string> prepare_poll() = 0;
  // After the poll, with the display descriptor's revents (0 when the poll
  // timed out or only the wake-up descriptor fired): read or cancel the read.
  virtual support::Result<void, std::string> after_poll(short revents) = 0;
  // The one window of the loop; the core refuses a second while one lives.
  virtual support::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) = 0;
};

namespace x11 {
support::Result<std::unique_ptr<Backend>, std::string> create_x11_backend(LoopSink& sink);
support::Result<void, std::string> check_x11_symbols(const BackendLibraries& libraries);
bool x11_symbols_loaded();
}  // namespace x11

namespace wayland {
// Defined by the Wayland back end (src/wayland/); its symbol check is
// declared in src/wayland/wayland_symbols.hpp.
support::Result<std::unique_ptr<Backend>, std::string> create_wayland_backend(LoopSink& sink);
}  // namespace wayland

}  // namespace window_toolkit
