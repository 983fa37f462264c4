/*
 * Runs the setup window when a display back end can be brought up, and otherwise runs the
 * installation on the terminal. run_setup_window builds the renderer, picks candidates from the
 * environment, probes them with choose_backend, creates the event loop and runs the app; each
 * failure before the loop goes through unavailable, which logs it and runs on the terminal. Once
 * the loop ends, finish_window_mode chooses between the window's result, a re-exec for the X11
 * retry, draining a running installation, or a terminal run. The retry is marked by an environment
 * variable that take_x11_retry_flag reads once and removes.
 */
#include "src/window_bringup.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <variant>

#include "src/accessibility/bridge_adapter.hpp"
#include "src/gui/event_handling.hpp"
#include "src/gui/render/animation_frames.hpp"
#include "src/gui/render/animation_strip.hpp"
#include "src/gui/render/renderer.hpp"
#include "src/gui/render/text_engine.hpp"
#include "src/terminal_log.hpp"
#include "window_toolkit/src/event_loop.hpp"
#include "window_toolkit/src/reexec.hpp"

namespace updater_bootstrap {

namespace {

constexpr std::string_view kNoDisplayBackend = "No display backend is available";

// Each path that gives up on the window comes through here, so the reason is logged before the
// terminal run starts.
InstallResult unavailable(const SharedSettings& settings, std::string_view reason) {
  log_window_unavailable(settings->root_path, reason);
  return run_in_terminal(settings);
}

}  // namespace

InstallResult run_in_terminal(SharedSettings settings) {
  TerminalProgressSink sink;
  return run_install(std::move(settings), sink);
}

bool take_x11_retry_flag() {
  // Only presence is tested, so an empty value counts too; unsetting afterwards keeps programs
  // started later from inheriting the flag.
  const bool set = std::getenv(kX11RetryVariable) != nullptr;
  ::unsetenv(kX11RetryVariable);
  return set;
}

std::vector<DisplayBackend> display_candidates(bool x11_retry,
                                               const EnvironmentLookup& environment) {
  std::vector<DisplayBackend> candidates;
  // A retry process skips Wayland entirely. Otherwise, with both variables set, the order is
  // Wayland then X11, so Wayland is tried first.
  if (!x11_retry && display_variable_set("WAYLAND_DISPLAY", environment)) {
    candidates.push_back(DisplayBackend::Wayland);
  }
  if (display_variable_set("DISPLAY", environment)) candidates.push_back(DisplayBackend::X11);
  return candidates;
}

support::Result<ChosenBackend, std::string> choose_backend(
    std::string_view root_path, const std::vector<DisplayBackend>& candidates,
    const BackendProbe& probe, std::FILE* err) {
  // A candidate's libraries, kept only when its symbols check.
  const auto usable = [&probe](DisplayBackend backend)
      -> support::Result<window_toolkit::BackendLibraries, std::string> {
    auto libraries = probe.open(backend);
    if (!libraries) return libraries;
    // A failed symbol check discards the opened libraries and returns the check's error instead.
    if (auto checked = probe.check(backend, *libraries); !checked) {
      return support::fail(std::move(checked.error()));
    }
    return libraries;
  };
  std::string reason;
  // Stops at the first usable candidate and logs only failures that have another candidate after
  // them, leaving the last reason for the caller. With {Wayland, X11} both failing, one Wayland
  // line is logged and X11's reason is returned.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto libraries = usable(candidates[i]);
    if (libraries) return ChosenBackend{i, candidates[i], std::move(*libraries)};
    reason = std::move(libraries.error());
    if (i + 1 < candidates.size()) log_backend_unavailable(root_path, candidates[i], reason, err);
  }
  return support::fail(std::move(reason));
}

InstallResult drain_to_terminal(gui::SetupWindowApp& app, ProgressSink& sink) {
  // The window's sender is dropped first, so the loop below ends once the worker's own sender is
  // gone rather than waiting on a sender nobody uses.
  app.worker_sender.reset();
  // This result stands when the channel closes before a Finished arrives.
  InstallResult result = support::fail(std::string(kClosedChannelText));
  while (auto message = app.worker_receiver.receive()) {
    if (auto* progress = std::get_if<gui::worker_message::Progress>(&*message)) {
      sink.report(std::move(progress->summary));
      continue;
    }
    // Any message other than Progress is read as Finished, and its result ends the drain.
    result = std::move(std::get<gui::worker_message::Finished>(*message).result);
    break;
  }
  // Joined after the drain, when the worker has finished sending. The reset leaves install_thread
  // empty for the callers' checks.
  if (app.install_thread && app.install_thread->joinable()) app.install_thread->join();
  app.install_thread.reset();
  return result;
}

InstallResult finish_window_mode(gui::SetupWindowApp& app, DisplayBackend backend,
                                 bool later_candidate, const WindowFallbacks& fallbacks) {
  const gui::WindowState& state = app.state;
  // With no window error the loop ended normally, giving either the completed version or the
  // canceled text.
  if (!app.window_error) {
    if (state.completed) return state.completed->version;
    return support::fail(std::string(kCanceledText));
  }
  // Retries only when nothing has happened yet: no installation started, no paused error, and
  // another candidate exists.
  if (!app.install_started && !state.error && later_candidate) {
    return fallbacks.restart_for_x11_retry(backend, *app.window_error);
  }
  log_window_unavailable(app.settings->root_path, *app.window_error, fallbacks.err);
  // After logging, a paused error takes precedence over a completion. A running thread is drained
  // rather than starting a second installation, and only with no thread does a fresh terminal run
  // start.
  if (state.error) return support::fail(*state.error);
  if (state.completed) return state.completed->version;
  if (app.install_thread) {
    TerminalProgressSink sink([] { return std::chrono::steady_clock::now(); }, fallbacks.err);
    return drain_to_terminal(app, sink);
  }
  return fallbacks.terminal_run();
}

InstallResult restart_for_x11_retry(const SharedSettings& settings, DisplayBackend failed,
                                    std::string_view reason) {
  log_backend_unavailable(settings->root_path, failed, reason);
  // Control comes back here only when the re-exec did not replace the process; its reason is then
  // logged and the terminal run follows.
  const std::string why = window_toolkit::reexec_for_x11_retry(kX11RetryVariable);
  return unavailable(settings, why);
}

InstallResult run_setup_window(SharedSettings settings, bool x11_retry) {
  // The renderer's parts are built before any display is touched, so a failure here falls back
  // without probing any back end.
  auto frames = gui::render::decode_animation_frames(gui::render::animation_strip_png());
  if (!frames) return unavailable(settings, frames.error());
  auto text = gui::render::create_text_engine();
  if (!text) return unavailable(settings, text.error());
  auto renderer = gui::render::create_renderer(std::move(*text), std::move(*frames));
  if (!renderer) return unavailable(settings, renderer.error());

  const std::vector<DisplayBackend> candidates = display_candidates(x11_retry, process_environment);
  if (candidates.empty()) return unavailable(settings, kNoDisplayBackend);
  auto chosen = choose_backend(settings->root_path, candidates, BackendProbe{});
  if (!chosen) return unavailable(settings, chosen.error());
  const DisplayBackend backend = chosen->backend;
  // True when a candidate follows the chosen one, which lets a failing Wayland event loop or
  // window be retried on X11.
  const bool later_candidate = chosen->index + 1 < candidates.size();

  auto loop = window_toolkit::EventLoop::create(backend);
  if (!loop) {
    // When the loop cannot be created and another candidate exists, the program re-executes for
    // X11 rather than trying X11 in this process.
    if (later_candidate) return restart_for_x11_retry(settings, backend, loop.error());
    return unavailable(settings, loop.error());
  }

  // Dropped before the loop: the window and its surface must not outlive it.
  gui::SetupWindowApp app((*loop)->create_proxy(), settings, std::move(*renderer),
                          std::chrono::steady_clock::now());
  app.effects.create_accessibility_adapter = accessibility::create_window_adapter;
  auto ran =
      (*loop)->run([&app](window_toolkit::Event event, window_toolkit::ActiveEventLoop& active) {
        gui::handle_event(app, std::move(event), active);
      });
  // A loop error is stored as the window's error, so finish_window_mode handles it like any other
  // window error.
  if (!ran) app.window_error = std::move(ran.error());

  // The fallbacks capture settings by reference; finish_window_mode calls them before returning,
  // while settings is still alive.
  return finish_window_mode(app, backend, later_candidate,
                            WindowFallbacks{
                                .restart_for_x11_retry =
                                    [&settings](DisplayBackend failed, std::string reason) {
                                      return restart_for_x11_retry(settings, failed, reason);
                                    },
                                .terminal_run = [&settings] { return run_in_terminal(settings); },
                            });
}

}  // namespace updater_bootstrap
