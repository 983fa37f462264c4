#pragma once

// The setup window's application state, owned by the main thread and handed
// to the event loop.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "src/gui/window_state.hpp"
#include "src/gui/worker_channel.hpp"
#include "src/settings.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace updater_bootstrap::gui {

namespace render {
class Renderer;
}
class AccessibilityAdapter;

struct CursorPosition {
  double x = 0;
  double y = 0;
};

struct SetupWindowApp {
  SetupWindowApp(window_toolkit::EventLoopProxy proxy, SharedSettings settings,
                 std::shared_ptr<render::Renderer> renderer, MonotonicInstant now);
  SetupWindowApp(const SetupWindowApp&) = delete;
  SetupWindowApp& operator=(const SetupWindowApp&) = delete;
  ~SetupWindowApp();

  window_toolkit::EventLoopProxy proxy;
  WindowState state;
  std::optional<CursorPosition> cursor;
  std::optional<UiNodeId> pressed;
  std::optional<WorkerSender> worker_sender;
  WorkerReceiver worker_receiver;
  std::shared_ptr<render::Renderer> renderer;
  std::optional<std::string> window_error;
  MonotonicInstant animation_start;
  MonotonicInstant next_frame;
  SharedSettings settings;
  std::unique_ptr<AccessibilityAdapter> accessibility_adapter;
  // Declared before `window`: the surface is dropped after it.
  std::unique_ptr<window_toolkit::Surface> surface;
  std::unique_ptr<window_toolkit::Window> window;
  std::optional<std::thread> install_thread;
  window_toolkit::ModifiersState modifiers;
  bool install_started = false;

 private:
  SetupWindowApp(window_toolkit::EventLoopProxy proxy, SharedSettings settings,
                 std::shared_ptr<render::Renderer> renderer, MonotonicInstant now,
                 std::pair<WorkerSender, WorkerReceiver> channel);
};

// The layout of the app's window; the window must exist.
WindowLayout compute_layout(const SetupWindowApp& app);

}  // namespace updater_bootstrap::gui
