#pragma once

// The setup window's application state, owned by the main thread and handed
// to the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "src/gui/accessibility_adapter.hpp"
#include "src/gui/window_state.hpp"
#include "src/gui/worker_channel.hpp"
#include "src/install/install_result.hpp"
#include "src/main/settings.hpp"
#include "src/progress_sink.hpp"
#include "window_toolkit/src/event_loop.hpp"

namespace updater_bootstrap::gui {

namespace render {
class Renderer;
}

struct CursorPosition {
  double x = 0;
  double y = 0;
};

struct SetupWindowApp;

// What the window does to the world outside its own state. The program uses
// the defaults; tests put stand-ins in their place.
struct WindowEffects {
  // One whole installation, on the installation thread.
  std::function<InstallResult(SharedSettings, ProgressSink&)> install;
  // Ends the process at once with the status; the default never returns.
  std::function<void(int status)> exit_process;
  std::function<MonotonicInstant()> now;
  // Draws and presents one frame.
  std::function<void(SetupWindowApp&, window_toolkit::ActiveEventLoop&)> render;
  // No default: the program gives the window its adapter, which the window
  // creates with its window.
  AccessibilityAdapterFactory create_accessibility_adapter;

  static WindowEffects system();
};

struct SetupWindowApp {
  SetupWindowApp(window_toolkit::EventLoopProxy proxy, SharedSettings settings,
                 std::shared_ptr<render::Renderer> renderer, MonotonicInstant now);
  SetupWindowApp(const SetupWindowApp&) = delete;
  SetupWindowApp& operator=(const SetupWindowApp&) = delete;
  // An installation thread still running is left to run (detached), as the
  // process is about to end or to report on the terminal.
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
  WindowEffects effects = WindowEffects::system();

 private:
  SetupWindowApp(window_toolkit::EventLoopProxy proxy, SharedSettings settings,
                 std::shared_ptr<render::Renderer> renderer, MonotonicInstant now,
                 std::pair<WorkerSender, WorkerReceiver> channel);
};

// The layout of the app's window; the window must exist.
WindowLayout compute_layout(const SetupWindowApp& app);

}  // namespace updater_bootstrap::gui
