// The installation thread: what it sends, how the window starts it, and what
// its result does to the window's state.

#include "src/gui/install_worker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/gui/tests/fake_window.hpp"
#include "src/tests/captured_stream.hpp"
#include "support/thread_name.hpp"

namespace updater_bootstrap::gui {
namespace {

using updater_client::HostVersionTriple;

// Builds a Downloading summary with the given first percentage and zero for the second, so
// progress messages can be compared by value.
ProgressSummary downloading(double percent) {
  return {"Downloading", ProgressPercentages{percent, 0}, ProgressPhase::Downloading};
}

// Keeps arrival order, which the tests check index by index, and stops at the first receive() that
// yields nothing.
std::vector<WorkerMessage> drain(WorkerReceiver& receiver) {
  std::vector<WorkerMessage> messages;
  while (auto message = receiver.receive()) messages.push_back(std::move(*message));
  return messages;
}

// The sender is moved into the worker, so when run_install_worker returns the test holds no sender
// that keeps the channel open. The three reports and the returned triple must arrive as three
// Progress messages followed by exactly one Finished.
TEST(RunInstallWorker, EverySummaryThenFinishedLastThenTheSenderIsGone) {
  auto [sender, receiver] = make_worker_channel();
  SharedSettings settings = testing::fake_settings();
  // Records the settings pointer the install function was given, so pointer equality proves the
  // same shared object reaches it.
  const BootstrapSettings* seen = nullptr;
  run_install_worker(std::move(sender), settings,
                     [&](SharedSettings given, ProgressSink& sink) -> InstallResult {
                       seen = given.get();
                       sink.report(checking_summary());
                       sink.report(downloading(40));
                       sink.report(starting_summary());
                       return HostVersionTriple{2, 3, 4};
                     });
  EXPECT_EQ(seen, settings.get());
  // receive() ends only once the worker's sender and the sink's clone are gone.
  const std::vector<WorkerMessage> messages = drain(receiver);
  // Four is three reports plus the Finished; a lost report or an extra message fails here before
  // any index is read.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(std::get<worker_message::Progress>(messages[0]).summary, checking_summary());
  EXPECT_EQ(std::get<worker_message::Progress>(messages[1]).summary, downloading(40));
  EXPECT_EQ(std::get<worker_message::Progress>(messages[2]).summary, starting_summary());
  const InstallResult& result = std::get<worker_message::Finished>(messages[3]).result;
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (HostVersionTriple{2, 3, 4}));
}

// The receiver is destroyed before the run, so no message can be delivered. The test only requires
// that the install function still runs and that run_install_worker returns.
TEST(RunInstallWorker, AWindowThatIsGoneLosesTheMessagesButTheRunCompletes) {
  auto channel = make_worker_channel();
  // A copy, so channel.first also stays alive while the receiving side is destroyed.
  WorkerSender sender = channel.first;
  { WorkerReceiver gone = std::move(channel.second); }
  bool ran = false;
  run_install_worker(sender, testing::fake_settings(), [&](SharedSettings, ProgressSink& sink) {
    sink.report(downloading(10));
    ran = true;
    return InstallResult(support::fail(std::string("late")));
  });
  EXPECT_TRUE(ran);
}

// One row of the apply_install_result table: the starting state, the result to apply, the expected
// state afterwards and the exact text expected on the error stream.
struct ResultCase {
  std::string name;
  WindowState before;
  InstallResult result;
  WindowState after;
  std::string printed;
};

TEST(ApplyInstallResult, FailurePausesWithRetryFocusedSuccessShowsStarting) {
  // A fixed instant, so the completion time stored on success can be compared exactly.
  const MonotonicInstant now = MonotonicInstant{} + std::chrono::seconds(7);
  WindowState installing;
  installing.summary = downloading(55);
  installing.focused = kCancelNode;
  WindowState paused_before = installing;
  paused_before.error = "earlier";

  WindowState failed = installing;
  // The stored error keeps the en dash, while the printed line in the first case expects "-".
  // Non-ASCII is therefore replaced only in what is printed.
  failed.error = "disk full \u2013 sorry";
  // A failure moves focus from Cancel to Retry and leaves the summary unchanged.
  failed.focused = kRetryNode;
  WindowState succeeded;
  succeeded.summary = starting_summary();
  succeeded.completed = CompletedInstall{{1, 2, 3}, now};
  // A success clears focus to node 0 and records both the version and the instant passed in.
  succeeded.focused = 0;

  // A second failure on an already failed state keeps Retry focused and only replaces the text.
  WindowState replaced = failed;
  replaced.error = "again";

  const std::vector<ResultCase> cases = {
      {"a failure keeps the summary and prints the text in ASCII", installing,
       support::fail(std::string("disk full \u2013 sorry")), failed,
       "Installation failed: disk full - sorry\n"},
      {"a later failure replaces the earlier text", paused_before,
       support::fail(std::string("again")), replaced, "Installation failed: again\n"},
      {"a success shows Starting with no focus", installing, HostVersionTriple{1, 2, 3}, succeeded,
       ""},
  };
  // Each row starts from a fresh copy of its before state with its own captured stream, so rows
  // cannot affect one another.
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    tests::CapturedStream err;
    WindowState state = c.before;
    apply_install_result(state, c.result, now, err.get());
    EXPECT_EQ(state.summary, c.after.summary);
    EXPECT_EQ(state.error, c.after.error);
    EXPECT_EQ(state.focused, c.after.focused);
    // Presence must match before the optional is dereferenced; the version and time are then
    // compared separately.
    ASSERT_EQ(state.completed.has_value(), c.after.completed.has_value());
    if (state.completed) {
      EXPECT_EQ(state.completed->version, c.after.completed->version);
      EXPECT_EQ(state.completed->at, c.after.completed->at);
    }
    EXPECT_EQ(err.text(), c.printed);
  }
}

TEST(StartInstall, ResetsTheStateAndRunsOnAThreadNamedBootstrapInstall) {
  testing::FakeApp fake;
  SetupWindowApp& app = *fake.app;
  // The install reports its own thread name as an error, so the Finished message shows which
  // thread ran it.
  app.effects.install = [](SharedSettings, ProgressSink&) -> InstallResult {
    return support::fail(support::current_thread_name());
  };
  app.state.error = "earlier";
  app.state.focused = kRetryNode;
  app.state.summary = downloading(70);

  // start_install must reset the visible state before returning: Checking summary, no error, no
  // completion, and focus 0. The thread's result is not applied to it.
  start_install(app);
  EXPECT_EQ(app.state.summary, checking_summary());
  EXPECT_FALSE(app.state.error);
  EXPECT_FALSE(app.state.completed);
  EXPECT_EQ(app.state.focused, 0u);
  EXPECT_TRUE(app.install_started);
  ASSERT_TRUE(app.install_thread);
  // Joining first guarantees the Finished message was sent, so the try_receive below does not race
  // the thread.
  app.install_thread->join();

  auto message = app.worker_receiver.try_receive();
  ASSERT_TRUE(message);
  const InstallResult& result = std::get<worker_message::Finished>(*message).result;
  ASSERT_FALSE(result);
  // The kernel keeps 15 bytes of the name.
  EXPECT_EQ(result.error(), "bootstrap-insta");
  // The window's own sender keeps the channel open.
  EXPECT_EQ(app.worker_receiver.try_receive().error(), support::TryReceiveError::Empty);
}

}  // namespace
}  // namespace updater_bootstrap::gui
