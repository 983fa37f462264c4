/*
 * Runs one installation on its own thread and turns its outcome into what the window shows.
 * start_install copies the window's settings and sender, resets the WindowState and spawns a
 * thread that wraps the sender in a WindowProgressSink, runs the install function and finally
 * sends Finished. If the thread cannot be spawned, apply_install_result records the failure at
 * once, just as it does for a failed InstallResult.
 */
#include "src/gui/install_worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "src/terminal_log.hpp"
#include "support/broken_invariant.hpp"
#include "support/thread_name.hpp"

namespace updater_bootstrap::gui {

void WindowProgressSink::report(ProgressSummary summary) {
  // Refused only once the window is gone: the summary is dropped.
  (void)sender_.send(worker_message::Progress{std::move(summary)});
}

void run_install_worker(WorkerSender sender, SharedSettings settings,
                        const InstallFunction& install) {
  // The sink is scoped to this lambda, so it is destroyed before Finished is sent and no Progress
  // from it can come after Finished.
  InstallResult result = [&] {
    WindowProgressSink sink(sender);
    return install(std::move(settings), sink);
  }();
  (void)sender.send(worker_message::Finished{std::move(result)});
}

void start_install(SetupWindowApp& app) {
  if (!app.worker_sender) {
    support::broken_invariant(
        "invariant: an installation starts only while the window's sender exists");
  }
  SharedSettings settings = app.settings;
  // The thread gets its own copies of the settings and sender, so resetting app.state below does
  // not touch what it runs with.
  WorkerSender sender = *app.worker_sender;
  app.state = WindowState{};
  try {
    std::thread thread(
        [](WorkerSender sender, SharedSettings settings, InstallFunction install) {
          support::set_current_thread_name(kInstallThreadName);
          run_install_worker(std::move(sender), std::move(settings), install);
        },
        std::move(sender), std::move(settings), app.effects.install);
    // A still-joinable earlier thread must be detached before it is replaced: move-assigning over
    // a joinable std::thread calls std::terminate.
    if (app.install_thread && app.install_thread->joinable()) app.install_thread->detach();
    app.install_thread = std::move(thread);
    app.install_started = true;
  } catch (const std::system_error& error) {
    // std::thread's constructor throws std::system_error when no thread can be started;
    // install_started then keeps its old value.
    apply_install_result(app.state, support::fail(std::string(error.what())), app.effects.now());
  }
}

void apply_install_result(WindowState& state, InstallResult result, MonotonicInstant now,
                          std::FILE* err) {
  // Only the error and the focus change here; start_install has already cleared the rest of the
  // state.
  if (!result) {
    print_install_failure(result.error(), err);
    state.error = std::move(result.error());
    state.focused = kRetryNode;
    return;
  }
  state.summary = starting_summary();
  state.completed = CompletedInstall{*result, now};
  // 0 names no button, so nothing is focused while "Starting..." shows.
  state.focused = 0;
}

}  // namespace updater_bootstrap::gui
