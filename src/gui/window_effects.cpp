/*
 * Assembles the effects the window uses against the real system: installation through run_install,
 * exit through std::_Exit, time from the steady clock, frames drawn by render_frame, and no
 * accessibility adapter.
 */
#include <chrono>
#include <cstdlib>

#include "src/gui/render/render_frame.hpp"
#include "src/gui/setup_window_app.hpp"
#include "src/install/install_run.hpp"

namespace updater_bootstrap::gui {

WindowEffects WindowEffects::system() {
  return WindowEffects{
      .install = run_install,
      // Nothing is flushed and no thread is waited for.
      .exit_process = [](int status) { std::_Exit(status); },
      .now = [] { return std::chrono::steady_clock::now(); },
      .render = [](SetupWindowApp& app,
                   window_toolkit::ActiveEventLoop& loop) { render::render_frame(app, loop); },
      .create_accessibility_adapter = {},
  };
}

}  // namespace updater_bootstrap::gui
