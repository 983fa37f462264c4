#pragma once

// Stand-ins for the window toolkit and the window's effects, so that the
// window's behaviour runs without a display: a window of a chosen size and
// scale that counts redraw requests, a loop that records exit and the
// sleeping deadline, a clock the test moves, and an app whose installation,
// process exit and drawing are recorded instead of done.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/gui/accessibility_adapter.hpp"
#include "src/gui/setup_window_app.hpp"
#include "updater_client/src/settings.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace updater_bootstrap::gui::testing {

// What the fakes saw; shared so that it outlives the objects that record it.
struct FakeRecord {
  int redraw_requests = 0;
  int renders = 0;
  int accessibility_updates = 0;
  std::vector<window_toolkit::WindowEventKind> adapter_events;
  std::vector<int> exit_statuses;
  std::optional<window_toolkit::WindowAttributes> created_with;
  bool visible = false;
  // Visibility at the moment the adapter was created.
  std::optional<bool> visible_when_adapter_created;
};

class FakeSurface final : public window_toolkit::Surface {
 public:
  support::Result<void, std::string> resize(std::uint32_t, std::uint32_t) override { return {}; }
  support::Result<std::span<std::uint32_t>, std::string> buffer() override {
    return std::span<std::uint32_t>();
  }
  support::Result<void, std::string> present() override { return {}; }
};

class FakeWindow final : public window_toolkit::Window {
 public:
  FakeWindow(std::shared_ptr<FakeRecord> record, window_toolkit::PhysicalSize size, double scale)
      : record_(std::move(record)), size_(size), scale_(scale) {}

  void set_size(window_toolkit::PhysicalSize size) { size_ = size; }
  void set_scale(double scale) { scale_ = scale; }
  void fail_surface(std::string text) { surface_error_ = std::move(text); }

  window_toolkit::PhysicalSize inner_size() const override { return size_; }
  double scale_factor() const override { return scale_; }
  std::optional<window_toolkit::PhysicalPosition> inner_position() const override {
    return std::nullopt;
  }
  void set_visible(bool visible) override { record_->visible = visible; }
  void request_redraw() override { ++record_->redraw_requests; }
  support::Result<std::unique_ptr<window_toolkit::Surface>, std::string> create_surface() override {
    if (surface_error_) return support::fail(*surface_error_);
    return std::unique_ptr<window_toolkit::Surface>(std::make_unique<FakeSurface>());
  }

 private:
  std::shared_ptr<FakeRecord> record_;
  window_toolkit::PhysicalSize size_;
  double scale_;
  std::optional<std::string> surface_error_;
};

class FakeLoop final : public window_toolkit::ActiveEventLoop {
 public:
  explicit FakeLoop(std::shared_ptr<FakeRecord> record) : record_(std::move(record)) {}

  // What the next create_window gives.
  std::optional<std::string> window_error;
  std::optional<std::string> surface_error;
  window_toolkit::PhysicalSize size{360, 380};
  double scale = 1;

  // The window handed out last (owned by the app).
  FakeWindow* window = nullptr;
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> wait_until;
  bool wait_until_set = false;

  support::Result<std::unique_ptr<window_toolkit::Window>, std::string> create_window(
      const window_toolkit::WindowAttributes& attributes) override {
    record_->created_with = attributes;
    if (window_error) return support::fail(*window_error);
    auto created = std::make_unique<FakeWindow>(record_, size, scale);
    record_->visible = attributes.visible;
    if (surface_error) created->fail_surface(*surface_error);
    window = created.get();
    return std::unique_ptr<window_toolkit::Window>(std::move(created));
  }
  void exit() override { exited = true; }
  bool exiting() const override { return exited; }
  void set_wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    wait_until = deadline;
    wait_until_set = true;
  }

 private:
  std::shared_ptr<FakeRecord> record_;
};

class FakeAdapter final : public AccessibilityAdapter {
 public:
  explicit FakeAdapter(std::shared_ptr<FakeRecord> record) : record_(std::move(record)) {}
  void process_event(const window_toolkit::Window&,
                     const window_toolkit::WindowEventKind& event) override {
    record_->adapter_events.push_back(event);
  }
  void update_if_active(const WindowState&, const WindowLayout&) override {
    ++record_->accessibility_updates;
  }

 private:
  std::shared_ptr<FakeRecord> record_;
};

// A clock that moves only when told.
struct FakeClock {
  MonotonicInstant now = MonotonicInstant{} + std::chrono::hours(1);
  void advance(std::chrono::milliseconds by) { now += by; }
};

inline SharedSettings fake_settings(std::string root = "/nonexistent/fake-root") {
  return std::make_shared<const BootstrapSettings>(BootstrapSettings{
      .root_path = std::move(root),
      .repository_url = "http://127.0.0.1:9/",
      .transition_flag_dir = std::nullopt,
      .platform_version = std::nullopt,
      .host = {},
  });
}

// An app whose effects are recorded: exit statuses, renders and adapter
// updates in `record`, the clock in `clock`. The installation is `install`
// (by default one that never runs: set it before the window is created).
struct FakeApp {
  std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeLoop loop{record};
  std::unique_ptr<SetupWindowApp> app;

  explicit FakeApp(SharedSettings settings = fake_settings()) {
    // A proxy without a loop: nothing here sends through it.
    app = std::make_unique<SetupWindowApp>(window_toolkit::EventLoopProxy(nullptr),
                                           std::move(settings), nullptr, clock->now);
    app->effects.exit_process = [record = record](int status) {
      record->exit_statuses.push_back(status);
    };
    app->effects.now = [clock = clock] { return clock->now; };
    app->effects.render = [record = record](SetupWindowApp&, window_toolkit::ActiveEventLoop&) {
      ++record->renders;
    };
    app->effects.create_accessibility_adapter = [record = record](const window_toolkit::Window&,
                                                                  window_toolkit::EventLoopProxy) {
      record->visible_when_adapter_created = record->visible;
      return std::unique_ptr<AccessibilityAdapter>(std::make_unique<FakeAdapter>(record));
    };
  }
};

}  // namespace updater_bootstrap::gui::testing
