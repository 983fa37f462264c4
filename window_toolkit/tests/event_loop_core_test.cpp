/*
 * Drives the event loop core with a fake back end whose display is a nonblocking eventfd. Each
 * write makes the fd readable, and the next dispatch posts as many scripted batches as writes were
 * made. The tests check the order of Resumed, window, redraw, user and AboutToWait events, redraw
 * coalescing, and user events sent from another thread through a proxy. They also check waking at
 * a deadline, dropping window events while no window exists, and how a back-end error ends the
 * loop and disables it.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "window_toolkit/src/loop_core.hpp"

namespace window_toolkit {
namespace {

// A back end whose "display" is an eventfd the test writes to; each write
// releases the next scripted batch of window events.
struct Script {
  // Each write releases the front batch. Batches left over wait for later writes.
  std::deque<std::vector<WindowEventKind>> batches;
  // When nonempty, the next dispatch that reads a write fails with this text instead of posting
  // events.
  std::string dispatch_error;
  // The two counters let a test check that every prepare_poll was matched by an after_poll.
  int prepares = 0;
  int after_polls = 0;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(LoopSink& sink) : sink_(sink) {}
  PhysicalSize inner_size() const override { return {10, 10}; }
  double scale_factor() const override { return 1; }
  std::optional<PhysicalPosition> inner_position() const override { return std::nullopt; }
  void set_visible(bool) override {}
  void request_redraw() override { sink_.request_redraw(); }
  // Always fails; no test here draws.
  support::Result<std::unique_ptr<Surface>, std::string> create_surface() override {
    return support::fail(std::string("no surface"));
  }

 private:
  LoopSink& sink_;
};

class FakeBackend final : public Backend {
 public:
  FakeBackend(LoopSink& sink, Script& script)
      : sink_(sink), script_(script), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeBackend() override { ::close(fd_); }
  int fd() const override { return fd_; }
  support::Result<void, std::string> dispatch() override {
    std::uint64_t count = 0;
    // Reading an eventfd returns the sum of all writes and resets it. With EFD_NONBLOCK the read
    // fails when nothing was written, and dispatch then succeeds without posting.
    if (::read(fd_, &count, sizeof count) == sizeof count) {
      if (!script_.dispatch_error.empty()) return support::fail(script_.dispatch_error);
      for (; count > 0 && !script_.batches.empty(); --count) {
        for (auto& event : script_.batches.front()) sink_.post(event);
        script_.batches.pop_front();
      }
    }
    return {};
  }
  support::Result<void, std::string> prepare_poll() override {
    ++script_.prepares;
    return {};
  }
  support::Result<void, std::string> after_poll(short) override {
    ++script_.after_polls;
    return {};
  }
  support::Result<std::unique_ptr<Window>, std::string> create_window(
      const WindowAttributes&) override {
    return std::unique_ptr<Window>(std::make_unique<FakeWindow>(sink_));
  }
  // Adds 1 to the eventfd counter, which wakes the loop's poll and lets the next dispatch post one
  // batch.
  void release_batch() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
  }

 private:
  LoopSink& sink_;
  Script& script_;
  int fd_;
};

// The factory keeps a raw pointer to the back end before handing ownership to create_event_loop,
// so callbacks can call release_batch.
struct Harness {
  Script script;
  FakeBackend* backend = nullptr;
  std::unique_ptr<EventLoop> loop;
  Harness() {
    auto created = create_event_loop([this](LoopSink& sink) {
      auto made = std::make_unique<FakeBackend>(sink, script);
      backend = made.get();
      return support::Result<std::unique_ptr<Backend>, std::string>(std::move(made));
    });
    EXPECT_TRUE(created) << created.error();
    loop = std::move(*created);
  }
};

// Short labels so a whole run can be compared as one vector.
std::string name_of(const Event& event) {
  if (std::holds_alternative<Resumed>(event)) return "resumed";
  if (std::holds_alternative<AboutToWait>(event)) return "wait";
  if (const auto* user = std::get_if<UserEvent>(&event)) {
    return "user " + std::to_string(std::any_cast<int>(user->payload));
  }
  const auto& window = std::get<WindowEvent>(event).event;
  if (std::holds_alternative<window_event::RedrawRequested>(window)) return "redraw";
  if (std::holds_alternative<window_event::CloseRequested>(window)) return "close";
  if (const auto* focus = std::get_if<window_event::Focused>(&window)) {
    return focus->focused ? "focused" : "unfocused";
  }
  return "other";
}

// The window is created in Resumed, before the batch is released, so Focused and CloseRequested
// reach it. The expected list shows the batch delivered before the pending redraw, and exit on
// close ends the run before that redraw or any AboutToWait.
TEST(EventLoopCore, OrderWithinAnIterationAndExit) {
  Harness h;
  h.script.batches = {{window_event::Focused{true}, window_event::CloseRequested{}}};
  std::unique_ptr<Window> window;
  std::vector<std::string> seen;
  auto ran = h.loop->run([&](Event event, ActiveEventLoop& loop) {
    seen.push_back(name_of(event));
    if (std::holds_alternative<Resumed>(event)) {
      auto made = loop.create_window({});
      ASSERT_TRUE(made);
      window = std::move(*made);
      // Three requests before the next delivery are one redraw.
      window->request_redraw();
      window->request_redraw();
      window->request_redraw();
      h.backend->release_batch();
    }
    if (seen.back() == "close") loop.exit();
  });
  ASSERT_TRUE(ran) << ran.error();
  window.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"resumed", "focused", "close"}));
}

// Two requests made during Resumed produce a single redraw, delivered before the AboutToWait that
// ends the run.
TEST(EventLoopCore, RedrawsAreCoalescedAndComeBeforeAboutToWait) {
  Harness h;
  std::unique_ptr<Window> window;
  std::vector<std::string> seen;
  auto ran = h.loop->run([&](Event event, ActiveEventLoop& loop) {
    seen.push_back(name_of(event));
    if (std::holds_alternative<Resumed>(event)) {
      window = std::move(*loop.create_window({}));
      window->request_redraw();
      window->request_redraw();
    } else if (std::holds_alternative<AboutToWait>(event)) {
      loop.exit();
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  window.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"resumed", "redraw", "wait"}));
}

// Index 0 of seen is Resumed, and indices 1..100 must be the user events in send order. After run
// returns, the proxy refuses to send.
TEST(EventLoopCore, UserEventsFromAnotherThreadArriveInOrder) {
  Harness h;
  EventLoopProxy proxy = h.loop->create_proxy();
  std::thread sender;
  std::vector<std::string> seen;
  auto ran = h.loop->run([&](Event event, ActiveEventLoop& loop) {
    if (std::holds_alternative<AboutToWait>(event)) return;
    seen.push_back(name_of(event));
    if (std::holds_alternative<Resumed>(event)) {
      sender = std::thread([copy = proxy] {
        for (int i = 1; i <= 100; ++i) EXPECT_TRUE(copy.send_event(i));
      });
    }
    if (seen.back() == "user 100") loop.exit();
  });
  // Joined before the checks so every send has finished.
  sender.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(seen.size(), 101u);
  for (int i = 1; i <= 100; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], "user " + std::to_string(i));
  EXPECT_FALSE(proxy.send_event(1));
}

// The first AboutToWait sets a deadline 30 ms ahead. With no events, the second AboutToWait can
// only come once the loop wakes at or after that deadline.
TEST(EventLoopCore, WakesAtTheDeadlineWithoutEvents) {
  Harness h;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  int waits = 0;
  std::chrono::steady_clock::time_point second_wait{};
  auto ran = h.loop->run([&](Event event, ActiveEventLoop& loop) {
    if (!std::holds_alternative<AboutToWait>(event)) return;
    if (++waits == 1) {
      loop.set_wait_until(deadline);
    } else {
      second_wait = std::chrono::steady_clock::now();
      loop.exit();
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_GE(second_wait, deadline);
  // Every poll was announced and concluded.
  EXPECT_EQ(h.script.prepares, h.script.after_polls);
}

// The first batch is released while no window exists, so its Focused(true) is never seen. The user
// event then creates the window and releases the second batch, whose Focused(false) arrives.
TEST(EventLoopCore, WindowEventsWithoutAWindowAreDropped) {
  Harness h;
  h.script.batches = {{window_event::Focused{true}}, {window_event::Focused{false}}};
  std::unique_ptr<Window> window;
  std::vector<std::string> seen;
  auto ran = h.loop->run([&](Event event, ActiveEventLoop& loop) {
    if (std::holds_alternative<AboutToWait>(event)) return;
    seen.push_back(name_of(event));
    if (std::holds_alternative<Resumed>(event)) {
      h.backend->release_batch();
      h.loop->create_proxy().send_event(1);
    } else if (seen.back() == "user 1") {
      window = std::move(*loop.create_window({}));
      // While a window lives there is no second one.
      EXPECT_FALSE(loop.create_window({}));
      h.backend->release_batch();
    } else if (seen.back() == "unfocused") {
      loop.exit();
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  window.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"resumed", "user 1", "unfocused"}));
}

// The dispatch error's text becomes run's error. Afterwards the loop is unusable: sends fail and a
// second run fails too.
TEST(EventLoopCore, ABackEndErrorEndsTheLoopWithItsText) {
  Harness h;
  h.script.dispatch_error = "Lost the connection to the X server (the connection failed)";
  auto ran = h.loop->run([&](Event event, ActiveEventLoop&) {
    if (std::holds_alternative<Resumed>(event)) h.backend->release_batch();
  });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), h.script.dispatch_error);
  EXPECT_FALSE(h.loop->create_proxy().send_event(1));
  auto again = h.loop->run([](Event, ActiveEventLoop&) {});
  EXPECT_FALSE(again);
}

// The first create fails because no display libraries are loaded here, yet it still uses up the
// one creation allowed per process.
TEST(EventLoopCreate, OnlyOnceProcessWide) {
  // The first attempt counts even when it fails (no libraries loaded here).
  auto first = EventLoop::create(DisplayBackend::X11);
  auto second = EventLoop::create(DisplayBackend::X11);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "The event loop can be created only once per process");
}

}  // namespace
}  // namespace window_toolkit
