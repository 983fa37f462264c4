/*
 * Implements the event loop as CoreLoop, which is both the application's ActiveEventLoop and the
 * back end's LoopSink. Proxies share a ProxyChannel, a mutex-guarded payload queue with a wake-up
 * descriptor, so other threads can queue payloads and end the loop's sleep. run delivers Resumed,
 * then repeats dispatch, posted window events, user events, a coalesced redraw and AboutToWait
 * before sleeping in ppoll; exit() is checked after each delivery. EventLoop::create allows one
 * loop per process.
 */
#include "window_toolkit/src/event_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "support/os/wake_fd.hpp"
#include "window_toolkit/src/loop_core.hpp"
#include "window_toolkit/src/xkb_symbols.hpp"

namespace window_toolkit {

namespace detail {

// The proxies' queue and the descriptor that wakes the loop.
struct ProxyChannel {
  explicit ProxyChannel(support::os::WakeFd wake) : wake(std::move(wake)) {}
  ProxyChannel(const ProxyChannel&) = delete;
  ProxyChannel& operator=(const ProxyChannel&) = delete;

  // The payload is queued under the lock and the descriptor woken after it; once the channel is
  // closed, send returns false and the payload is dropped.
  bool send(std::any payload) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      queue.push_back(std::move(payload));
    }
    wake.wake();
    return true;
  }

  std::deque<std::any> take_all() {
    std::lock_guard lock(mutex);
    // Takes the whole queue in one locked step; payloads sent during their delivery wait for the
    // next iteration.
    return std::exchange(queue, {});
  }

  bool empty() {
    std::lock_guard lock(mutex);
    return queue.empty();
  }

  // Payloads still queued are discarded.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    queue.clear();
  }

  const support::os::WakeFd wake;
  std::mutex mutex;
  std::deque<std::any> queue;
  bool closed = false;
};

}  // namespace detail

EventLoopProxy::EventLoopProxy(std::shared_ptr<detail::ProxyChannel> channel)
    : channel_(std::move(channel)) {}

bool EventLoopProxy::send_event(std::any payload) const {
  return channel_->send(std::move(payload));
}

namespace {

std::string errno_text(int error) { return std::strerror(error); }

class CoreLoop;

// The application's window: the back end's, plus the core's bookkeeping of
// whether a window lives.
class CoreWindow final : public Window {
 public:
  // alive_ refers to the loop's window_alive_ flag: set while this window lives, it makes
  // create_window refuse a second window, and cleared, it makes the loop drop window events.
  CoreWindow(std::unique_ptr<Window> inner, bool& alive) : inner_(std::move(inner)), alive_(alive) {
    alive_ = true;
  }
  ~CoreWindow() override {
    // The back end's window is destroyed before the flag says no window lives.
    inner_.reset();
    alive_ = false;
  }
  PhysicalSize inner_size() const override { return inner_->inner_size(); }
  double scale_factor() const override { return inner_->scale_factor(); }
  std::optional<PhysicalPosition> inner_position() const override {
    return inner_->inner_position();
  }
  void set_visible(bool visible) override { inner_->set_visible(visible); }
  void request_redraw() override { inner_->request_redraw(); }
  support::Result<std::unique_ptr<Surface>, std::string> create_surface() override {
    return inner_->create_surface();
  }

 private:
  std::unique_ptr<Window> inner_;
  bool& alive_;
};

class CoreLoop final : public EventLoop, public ActiveEventLoop, public LoopSink {
 public:
  explicit CoreLoop(std::shared_ptr<detail::ProxyChannel> channel) : channel_(std::move(channel)) {}

  // Closing first makes proxies' sends fail before the back end goes away.
  ~CoreLoop() override {
    channel_->close();
    backend_.reset();
  }

  // The factory gets this loop as the LoopSink the back end posts to.
  support::Result<void, std::string> attach(BackendFactory& factory) {
    auto backend = factory(*this);
    if (!backend) return support::fail(std::move(backend.error()));
    backend_ = std::move(*backend);
    return {};
  }

  EventLoopProxy create_proxy() override { return EventLoopProxy(channel_); }

  // Runs once. Afterwards proxies' sends fail, undelivered window events are dropped and the
  // handler is released.
  support::Result<void, std::string> run(EventHandler handler) override {
    if (ran_) return support::fail(std::string("The event loop has already run"));
    ran_ = true;
    handler_ = std::move(handler);
    auto result = run_loop();
    channel_->close();
    posted_.clear();
    handler_ = nullptr;
    return result;
  }

  // ActiveEventLoop
  support::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override {
    if (window_alive_) {
      return support::fail(std::string("The event loop supports one window at a time"));
    }
    auto window = backend_->create_window(attributes);
    if (!window) return support::fail(std::move(window.error()));
    return std::unique_ptr<Window>(std::make_unique<CoreWindow>(std::move(*window), window_alive_));
  }
  // Takes effect after the current delivery; run_loop checks the flag after each one.
  void exit() override { exiting_ = true; }
  bool exiting() const override { return exiting_; }
  void set_wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    deadline_ = deadline;
  }

  // LoopSink
  void post(WindowEventKind event) override { posted_.push_back(std::move(event)); }
  // Any number of requests before the next delivery make one RedrawRequested.
  void request_redraw() override { redraw_pending_ = true; }

 private:
  void deliver(Event event) { handler_(std::move(event), *this); }

  support::Result<void, std::string> run_loop() {
    // Resumed is delivered once, before the first dispatch.
    deliver(Resumed{});
    while (!exiting_) {
      if (auto dispatched = backend_->dispatch(); !dispatched) return dispatched;
      deliver_posted();
      if (exiting_) break;
      // When the handler exits mid-batch, the payloads left in the taken batch are dropped.
      for (std::any& payload : channel_->take_all()) {
        deliver(UserEvent{std::move(payload)});
        if (exiting_) break;
      }
      if (exiting_) break;
      // The request is cleared even when no window lives, so it is not kept for a later window.
      if (redraw_pending_) {
        redraw_pending_ = false;
        if (window_alive_) deliver(WindowEvent{window_event::RedrawRequested{}});
        if (exiting_) break;
      }
      deliver(AboutToWait{});
      if (exiting_) break;
      if (auto waited = wait(); !waited) return waited;
    }
    return {};
  }

  // Events posted while no window lives are dropped; on exit the rest stay queued until run clears
  // them.
  void deliver_posted() {
    while (!posted_.empty() && !exiting_) {
      WindowEventKind event = std::move(posted_.front());
      posted_.pop_front();
      if (window_alive_) deliver(WindowEvent{std::move(event)});
    }
  }

  // Sleeps until the display or a proxy has something, or the deadline.
  support::Result<void, std::string> wait() {
    // prepare_poll may post events it finds queued, so readiness is judged after it.
    if (auto prepared = backend_->prepare_poll(); !prepared) return prepared;
    timespec timeout{0, 0};
    const timespec* timeout_ptr = &timeout;
    // Anything waiting keeps the zero timeout, so the poll only checks the descriptors.
    const bool ready = !posted_.empty() || redraw_pending_ || !channel_->empty();
    if (!ready) {
      // A deadline already passed also keeps the zero timeout; no deadline means a null timeout,
      // and ppoll blocks until a descriptor is ready.
      if (deadline_) {
        auto left = *deadline_ - std::chrono::steady_clock::now();
        if (left > std::chrono::nanoseconds::zero()) {
          auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
          // Seconds are capped at INT_MAX; 2.5 s left gives tv_sec 2 and tv_nsec 500 000 000.
          if (seconds.count() > INT_MAX) seconds = std::chrono::seconds(INT_MAX);
          timeout.tv_sec = static_cast<time_t>(seconds.count());
          timeout.tv_nsec = static_cast<long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
          if (timeout.tv_nsec < 0 || timeout.tv_nsec >= 1000000000) timeout.tv_nsec = 0;
        }
      } else {
        timeout_ptr = nullptr;
      }
    }
    pollfd fds[2] = {{backend_->fd(), POLLIN, 0}, {channel_->wake.fd(), POLLIN, 0}};
    const int polled = ::ppoll(fds, 2, timeout_ptr, nullptr);
    // errno is saved before after_poll can change it.
    const int poll_error = errno;
    const short display_revents = polled > 0 ? fds[0].revents : 0;
    // Called even when ppoll failed, so each prepare_poll is followed by exactly one after_poll.
    if (auto read = backend_->after_poll(display_revents); !read) return read;
    // An interrupted poll is not an error; the loop just iterates again.
    if (polled < 0 && poll_error != EINTR) {
      return support::fail("Could not wait for display events: " + errno_text(poll_error));
    }
    // Draining keeps the wake-up descriptor from staying readable and waking every later poll.
    if (polled > 0 && (fds[1].revents & POLLIN) != 0) channel_->wake.drain();
    return {};
  }

  std::shared_ptr<detail::ProxyChannel> channel_;
  std::unique_ptr<Backend> backend_;
  EventHandler handler_;
  std::deque<WindowEventKind> posted_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool redraw_pending_ = false;
  bool window_alive_ = false;
  bool exiting_ = false;
  bool ran_ = false;
};

std::atomic<bool> loop_created{false};

}  // namespace

support::Result<std::unique_ptr<EventLoop>, std::string> create_event_loop(BackendFactory factory) {
  auto wake = support::os::WakeFd::create();
  if (!wake) {
    return support::fail("Could not create the event loop's wake-up descriptor: " +
                         errno_text(wake.error()));
  }
  auto loop = std::make_unique<CoreLoop>(std::make_shared<detail::ProxyChannel>(std::move(*wake)));
  if (auto attached = loop->attach(factory); !attached) {
    return support::fail(std::move(attached.error()));
  }
  return std::unique_ptr<EventLoop>(std::move(loop));
}

support::Result<std::unique_ptr<EventLoop>, std::string> EventLoop::create(DisplayBackend backend) {
  // The flag is set even when creation then fails, so a failed attempt cannot be retried in the
  // same process.
  if (loop_created.exchange(true)) {
    return support::fail(std::string("The event loop can be created only once per process"));
  }
  // The keyboard libraries are needed by both back ends.
  if (!xkb_symbols_loaded()) {
    return support::fail("The display libraries of the " +
                         std::string(display_backend_name(backend)) + " back end are not loaded");
  }
  switch (backend) {
    case DisplayBackend::Wayland:
      return create_event_loop(
          [](LoopSink& sink) { return wayland::create_wayland_backend(sink); });
    case DisplayBackend::X11:
      if (!x11::x11_symbols_loaded()) {
        return support::fail(
            std::string("The display libraries of the X11 back end are not loaded"));
      }
      return create_event_loop([](LoopSink& sink) { return x11::create_x11_backend(sink); });
  }
  return support::fail(std::string("Unknown display back end"));
}

}  // namespace window_toolkit
