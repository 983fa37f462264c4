#pragma once

// Window mode: the setup window brought up on Wayland or X11 and run until
// it ends, or, whenever it cannot be, the installation on the terminal. A
// Wayland failure is retried with X11, in this process when a library or a
// symbol is missing, otherwise by re-executing the program.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/display_backend.hpp"
#include "src/gui/setup_window_app.hpp"
#include "src/install/install_run.hpp"
#include "src/main/run_mode.hpp"
#include "src/main/settings.hpp"
#include "src/progress_sink.hpp"
#include "support/result.hpp"
#include "window_toolkit/src/library_probe.hpp"

namespace updater_bootstrap {

// A terminal run: the installation with a new terminal progress sink.
InstallResult run_in_terminal(SharedSettings settings);

// Brings the window up, runs it and returns the installation's result; falls
// back to the terminal by itself. `x11_retry`: this process is the X11 retry
// (take_x11_retry_flag). May instead replace the process (the X11 retry), and
// the window may end it with status 130.
InstallResult run_setup_window(SharedSettings settings, bool x11_retry);

// The variable that marks the process started again for the X11 retry.
inline constexpr const char* kX11RetryVariable = "QUILLAR_BOOTSTRAP_X11_RETRY";

// Whether QUILLAR_BOOTSTRAP_X11_RETRY is set (its value does not matter);
// removes it from the environment so that no program started later sees it.
// Must run before any thread exists and before any program is started.
bool take_x11_retry_flag();

// Wayland unless retrying for X11 or WAYLAND_DISPLAY is unset or empty, then
// X11 when DISPLAY is set and non-empty.
std::vector<DisplayBackend> display_candidates(bool x11_retry,
                                               const EnvironmentLookup& environment);

// The libraries of a back end and the check of the toolkit's symbol tables.
struct BackendProbe {
  std::function<support::Result<window_toolkit::BackendLibraries, std::string>(DisplayBackend)>
      open = window_toolkit::probe_backend_libraries;
  std::function<support::Result<void, std::string>(DisplayBackend,
                                                   const window_toolkit::BackendLibraries&)>
      check = window_toolkit::check_backend_symbols;
};

struct ChosenBackend {
  // Index into the candidates.
  std::size_t index = 0;
  DisplayBackend backend = DisplayBackend::X11;
  // Kept open for as long as window mode runs.
  window_toolkit::BackendLibraries libraries;
};

// The first candidate whose libraries open and whose symbols check; a failing
// one with a later candidate is logged as "<back-end> setup unavailable:
// <reason>; trying X11.". Fails with the last candidate's reason (not
// logged). The candidates must not be empty.
support::Result<ChosenBackend, std::string> choose_backend(
    std::string_view root_path, const std::vector<DisplayBackend>& candidates,
    const BackendProbe& probe, std::FILE* err = stderr);

// What window mode falls back to once the loop has ended.
struct WindowFallbacks {
  // Re-executes for X11; returns only when that fails, with a terminal run.
  std::function<InstallResult(DisplayBackend failed, std::string reason)> restart_for_x11_retry;
  std::function<InstallResult()> terminal_run;
  // Where the log lines and the drain's progress go.
  std::FILE* err = stderr;
};

// Decides the result from the app once its loop has ended: its success, the
// cancel, a retry on X11 for a window that failed before anything started,
// or, after logging the window's error, the paused failure, the success, the
// drain of a running installation, or a terminal run.
InstallResult finish_window_mode(gui::SetupWindowApp& app, DisplayBackend backend,
                                 bool later_candidate, const WindowFallbacks& fallbacks);

// Releases the window's sender and shows the running installation's progress
// on the sink until its Finished, then joins its thread: the installation
// started in the window finishes on the terminal, without a second one.
InstallResult drain_to_terminal(gui::SetupWindowApp& app, ProgressSink& sink);

// Logs the back end's line, re-executes the program for X11, and when that
// fails logs why and runs the installation on the terminal.
InstallResult restart_for_x11_retry(const SharedSettings& settings, DisplayBackend failed,
                                    std::string_view reason);

inline constexpr std::string_view kClosedChannelText = "receiving on a closed channel";
inline constexpr std::string_view kCanceledText = "Installation canceled";

}  // namespace updater_bootstrap
