#pragma once

// The window's installation thread "bootstrap-install": its progress sink,
// its body, how the window starts one, and how its result changes what the
// window shows.

#include <functional>

#include "src/gui/setup_window_app.hpp"
#include "src/gui/window_state.hpp"
#include "src/gui/worker_channel.hpp"
#include "src/install/install_run.hpp"
#include "src/main/settings.hpp"
#include "src/progress_sink.hpp"

namespace updater_bootstrap::gui {

inline constexpr const char* kInstallThreadName = "bootstrap-install";

// Sends each summary to the window as a Progress message; dropped once the
// window is gone.
class WindowProgressSink final : public ProgressSink {
 public:
  explicit WindowProgressSink(WorkerSender sender) : sender_(std::move(sender)) {}
  void report(ProgressSummary summary) override;

 private:
  WorkerSender sender_;
};

using InstallFunction = std::function<InstallResult(SharedSettings, ProgressSink&)>;

// The thread's body: one installation whose every summary becomes a Progress
// message, then Finished with its result, the last message of the thread.
void run_install_worker(WorkerSender sender, SharedSettings settings,
                        const InstallFunction& install = run_install);

// Resets what the window shows and starts a new installation thread. A thread
// that cannot be started counts as a failed installation.
void start_install(SetupWindowApp& app);

// A failure is printed ("Installation failed: ...") and pauses the window with
// Retry focused; a success shows "Starting..." and records the moment.
void apply_install_result(WindowState& state, InstallResult result, MonotonicInstant now,
                          std::FILE* err = stderr);

}  // namespace updater_bootstrap::gui
