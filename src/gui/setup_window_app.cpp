/*
 * Constructs the window's application state around a new worker channel, and gives that state's
 * layout from the window's size and scale factor.
 */
#include "src/gui/setup_window_app.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/gui/accessibility_adapter.hpp"
#include "src/gui/render/renderer.hpp"
#include "support/broken_invariant.hpp"

namespace updater_bootstrap::gui {

// Delegates with a freshly made worker channel.
SetupWindowApp::SetupWindowApp(window_toolkit::EventLoopProxy proxy_, SharedSettings settings_,
                               std::shared_ptr<render::Renderer> renderer_, MonotonicInstant now)
    : SetupWindowApp(std::move(proxy_), std::move(settings_), std::move(renderer_), now,
                     make_worker_channel()) {}

// The animation clock and the next frame's time both start at now.
SetupWindowApp::SetupWindowApp(window_toolkit::EventLoopProxy proxy_, SharedSettings settings_,
                               std::shared_ptr<render::Renderer> renderer_, MonotonicInstant now,
                               std::pair<WorkerSender, WorkerReceiver> channel)
    : proxy(std::move(proxy_)),
      worker_sender(std::move(channel.first)),
      worker_receiver(std::move(channel.second)),
      renderer(std::move(renderer_)),
      animation_start(now),
      next_frame(now),
      settings(std::move(settings_)) {}

SetupWindowApp::~SetupWindowApp() {
  // A std::thread destroyed while joinable calls std::terminate; detaching lets the destructor
  // finish.
  if (install_thread && install_thread->joinable()) install_thread->detach();
}

WindowLayout compute_layout(const SetupWindowApp& app) {
  // Without a window there is no size to lay out, so this is a broken invariant.
  if (!app.window) {
    support::broken_invariant("invariant: the layout needs the window");
  }
  const auto size = app.window->inner_size();
  // The size is the window's physical inner size.
  return layout_for(size.width, size.height, app.window->scale_factor());
}

}  // namespace updater_bootstrap::gui
