// The window's event tables and its waiting step, on a fake window and loop:
// the window's creation, input, accessibility requests, the draining of the
// installation thread's messages and the pacing of redraws and the close.

#include "src/gui/event_handling.hpp"

#include <gtest/gtest.h>

#include <any>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "src/gui/accessibility_events.hpp"
#include "src/gui/tests/fake_window.hpp"

namespace updater_bootstrap::gui {
namespace {

using namespace std::chrono_literals;
namespace we = window_toolkit::window_event;
using updater_client::HostVersionTriple;
using window_toolkit::ElementState;
using window_toolkit::Key;
using window_toolkit::MouseButton;

// The results the fake installation gives, one per run, and what it reports.
struct InstallScript {
  // Held by run and run_count, which may be called from different threads: run by the
  // installation, run_count by the test.
  std::mutex mutex;
  std::deque<InstallResult> results;
  std::vector<ProgressSummary> reports;
  // Counts every call to run, including calls that found no scripted result and so returned the
  // fallback failure.
  int runs = 0;

  // Counts the run and takes the next scripted result under the lock, or a failure when none is
  // left. It then reports every scripted summary to the sink only after the lock is released, so
  // the sink is never called while the mutex is held.
  InstallResult run(ProgressSink& sink) {
    std::vector<ProgressSummary> to_report;
    // The fallback when the deque is empty. A test that forgets to script a run gets a failure
    // instead of undefined behaviour.
    InstallResult result = support::fail(std::string("no result scripted"));
    {
      std::lock_guard lock(mutex);
      ++runs;
      // Copied so the reports can be delivered outside the locked block below.
      to_report = reports;
      if (!results.empty()) {
        result = std::move(results.front());
        results.pop_front();
      }
    }
    for (const ProgressSummary& summary : to_report) sink.report(summary);
    return result;
  }
  int run_count() {
    std::lock_guard lock(mutex);
    return runs;
  }
};

// Wraps one window event kind into the toolkit's event variant; the helpers below build on it.
window_toolkit::Event window_event(window_toolkit::WindowEventKind kind) {
  return window_toolkit::WindowEvent{std::move(kind)};
}
window_toolkit::Event move_to(double x, double y) { return window_event(we::CursorMoved{x, y}); }
window_toolkit::Event left(ElementState state) {
  return window_event(we::MouseInput{state, MouseButton::Left});
}
// Left-button press and release. A click in these tests is a cursor move followed by both of
// these.
const window_toolkit::Event kPress = left(ElementState::Pressed);
const window_toolkit::Event kRelease = left(ElementState::Released);
// Defaults to a fresh press, which is what activates keys. The table passes repeat or Released to
// show those are ignored.
window_toolkit::Event key(Key k, ElementState state = ElementState::Pressed, bool repeat = false) {
  return window_event(we::KeyboardInput{k, state, repeat});
}
// Sends the modifier state with Shift held or not. This is how the table reverses the direction of
// Tab.
window_toolkit::Event shift(bool held) {
  return window_event(we::ModifiersChanged{window_toolkit::ModifiersState{held}});
}
// Accessibility requests reach the app as a user event with the request inside std::any. The
// request table also sends an int payload to show other payloads are ignored.
window_toolkit::Event accessibility(AccessibilityRequest request) {
  return window_toolkit::UserEvent{std::any(request)};
}

// Inside the buttons of a 360 x 380 window at scale 1.
constexpr double kOnCancel[] = {100, 340};
constexpr double kOnRetry[] = {200, 340};
// A point on no button. The table shows that a press here keeps the focus and clears any pressed
// button.
constexpr double kOnNothing[] = {10, 10};

// A fake app with a scripted installation.
class Harness {
 public:
  // Every install the app starts goes to the script. The lambda holds its own shared owner of the
  // script, so the script stays alive as long as the effect does.
  Harness() {
    app().effects.install = [script = script_](SharedSettings, ProgressSink& sink) {
      return script->run(sink);
    };
  }

  SetupWindowApp& app() { return *fake_.app; }
  testing::FakeRecord& record() { return *fake_.record; }
  testing::FakeLoop& loop() { return fake_.loop; }
  testing::FakeClock& clock() { return *fake_.clock; }
  InstallScript& script() { return *script_; }

  // Every event goes through handle_event with the fake loop, the same entry point the real loop
  // uses.
  void send(window_toolkit::Event event) { handle_event(app(), std::move(event), loop()); }
  void send_all(const std::vector<window_toolkit::Event>& events) {
    for (const auto& event : events) send(event);
  }

  // Waits for the running installation thread to end; its messages are then
  // all in the channel.
  void wait_for_thread() {
    // A failed ASSERT here leaves only this helper, so callers go on to their own checks.
    ASSERT_TRUE(app().install_thread);
    ASSERT_TRUE(app().install_thread->joinable());
    app().install_thread->join();
  }
  // The loop starts: the window comes up and the first run starts, ending
  // with `result`; its messages are then drained by one waiting step.
  void open_window(InstallResult result) {
    // Queued before Resumed, because Resumed starts the first run and that run takes the front
    // result.
    script_->results.push_back(std::move(result));
    send(window_toolkit::Resumed{});
    ASSERT_TRUE(app().window);
    wait_for_thread();
    // A single waiting step drains every message the finished thread left in the channel.
    send(window_toolkit::AboutToWait{});
  }
  void open_installing() {
    // The first run's messages are dropped undrained: the window shows an
    // installation in progress.
    script_->results.push_back(support::fail(std::string("unused")));
    send(window_toolkit::Resumed{});
    ASSERT_TRUE(app().window);
    wait_for_thread();
    // Empties the channel until try_receive fails. The state is then the one Resumed set up, an
    // installation in progress with no focus.
    while (app().worker_receiver.try_receive()) {
    }
  }
  void open_paused() {
    ::testing::internal::CaptureStderr();
    open_window(support::fail(std::string("no network")));
    ASSERT_EQ(::testing::internal::GetCapturedStderr(), "Installation failed: no network\n");
    ASSERT_EQ(derived_state(app().state), DerivedState::Paused);
  }
  void open_completed() {
    // Success with version 1.0.0. The completion time is the fake clock's time when the result is
    // drained.
    open_window(HostVersionTriple{1, 0, 0});
    ASSERT_EQ(derived_state(app().state), DerivedState::Completed);
  }
  // Waits for a thread a retry started.
  void join_retry() {
    // A no-op when no thread exists or it has already been joined. A finished run leaves
    // install_thread empty, so cases without a retry pass through.
    if (app().install_thread && app().install_thread->joinable()) app().install_thread->join();
  }

 private:
  testing::FakeApp fake_;
  // Shared with the install lambda rather than owned outright.
  std::shared_ptr<InstallScript> script_ = std::make_shared<InstallScript>();
};

// The three states open can bring the window to before a case's events are sent.
enum class Shown { InProgress, Paused, Completed };

void open(Harness& h, Shown shown) {
  switch (shown) {
    case Shown::InProgress:
      h.open_installing();
      return;
    case Shown::Paused:
      h.open_paused();
      return;
    case Shown::Completed:
      h.open_completed();
      return;
  }
}

// Checks the creation attributes, that the adapter is made while the window is still hidden, and
// that the window is then shown and the first run started.
TEST(WindowCreation, ResumedCreatesTheWindowHiddenWithTheAdapterFirstThenShowsItAndStarts) {
  Harness h;
  h.script().results.push_back(HostVersionTriple{1, 0, 0});
  h.send(window_toolkit::Resumed{});
  ASSERT_TRUE(h.record().created_with);
  const window_toolkit::WindowAttributes& attributes = *h.record().created_with;
  EXPECT_EQ(attributes.title, "Quillar Setup");
  EXPECT_EQ(attributes.inner_size, (window_toolkit::LogicalSize{360, 380}));
  EXPECT_EQ(attributes.min_inner_size, (window_toolkit::LogicalSize{360, 380}));
  EXPECT_FALSE(attributes.visible);
  EXPECT_TRUE(attributes.resizable);
  EXPECT_TRUE(attributes.decorated);
  EXPECT_EQ(attributes.app_id, "quillar-setup");
  EXPECT_TRUE(attributes.title_rasterizer);
  // Must be false: the accessibility adapter is created before the window becomes visible.
  EXPECT_EQ(h.record().visible_when_adapter_created, false);
  EXPECT_TRUE(h.record().visible);
  EXPECT_TRUE(h.app().window);
  EXPECT_TRUE(h.app().surface);
  EXPECT_TRUE(h.app().accessibility_adapter);
  EXPECT_TRUE(h.app().install_started);
  h.wait_for_thread();
  EXPECT_EQ(h.script().run_count(), 1);

  // A second Resumed changes nothing.
  h.send(window_toolkit::Resumed{});
  // The joined thread is not replaced, so a repeated Resumed neither recreates the window nor
  // starts another run.
  EXPECT_FALSE(h.app().install_thread->joinable());
  EXPECT_EQ(h.script().run_count(), 1);
  EXPECT_FALSE(h.loop().exited);
}

// Runs twice, once with the window failing and once with the surface failing. Both must end the
// loop before any installation starts.
TEST(WindowCreation, AWindowOrSurfaceThatCannotBeCreatedEndsTheLoopWithoutAnInstallation) {
  for (const bool surface : {false, true}) {
    SCOPED_TRACE(surface ? "surface" : "window");
    Harness h;
    // Seeded with other text to show that the creation error overwrites it.
    h.app().window_error = "an earlier text";
    (surface ? h.loop().surface_error : h.loop().window_error) = "no display for you";
    h.send(window_toolkit::Resumed{});
    EXPECT_EQ(h.app().window_error, "no display for you");
    EXPECT_TRUE(h.loop().exited);
    EXPECT_FALSE(h.app().window);
    EXPECT_FALSE(h.app().install_started);
    EXPECT_FALSE(h.app().install_thread);
    EXPECT_EQ(h.script().run_count(), 0);
  }
}

// Before Resumed there is no window, so input, a close request and a waiting step set no cursor,
// no deadline, no exit and no redraw.
TEST(EventHandling, BeforeTheWindowExistsWindowEventsAndWaitingDoNothing) {
  Harness h;
  h.send_all({move_to(kOnCancel[0], kOnCancel[1]), kPress, kRelease, key(Key::Escape),
              window_event(we::CloseRequested{}), window_toolkit::AboutToWait{}});
  EXPECT_TRUE(h.record().exit_statuses.empty());
  EXPECT_FALSE(h.app().cursor);
  EXPECT_FALSE(h.loop().wait_until_set);
  EXPECT_EQ(h.record().redraw_requests, 0);
}

// The adapter receives all four events in order, while only RedrawRequested leads to a render.
TEST(EventHandling, TheAdapterSeesEveryWindowEventFirstAndRedrawRequestsDraw) {
  Harness h;
  h.open_installing();
  h.send_all({move_to(1, 2), window_event(we::Focused{true}), key(Key::Other),
              window_event(we::RedrawRequested{})});
  ASSERT_EQ(h.record().adapter_events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<we::CursorMoved>(h.record().adapter_events[0]));
  EXPECT_TRUE(std::holds_alternative<we::RedrawRequested>(h.record().adapter_events[3]));
  EXPECT_EQ(h.record().renders, 1);
}

// One row of the input table. focused is the expected focus after the events; the table uses 0
// where no button should be focused.
struct InputCase {
  std::string name;
  Shown shown;
  std::vector<window_toolkit::Event> events;
  UiNodeId focused;
  // The statuses expected to be passed to exit_process, with 130 for a cancel. Empty means the
  // process was not ended.
  std::vector<int> exits{};
  // Runs started after the first.
  int retries = 0;
  // Set where success followed by Escape or close ends the loop itself rather than the process.
  bool loop_exited = false;
  // The focus before the events, when not the one the state was reached with.
  std::optional<UiNodeId> start_focus{};
};

// A complete click at one point: move there, press, release.
std::vector<window_toolkit::Event> click_at(const double (&at)[2]) {
  return {move_to(at[0], at[1]), kPress, kRelease};
}

TEST(EventHandling, InputTable) {
  const auto at = [](const double(&p)[2]) { return move_to(p[0], p[1]); };
  const window_toolkit::Event resized = window_event(we::Resized{{400, 400}});
  const window_toolkit::Event rescaled = window_event(we::ScaleFactorChanged{1});
  const window_toolkit::Event focus_lost = window_event(we::Focused{false});
  const window_toolkit::Event focus_gained = window_event(we::Focused{true});
  const window_toolkit::Event close = window_event(we::CloseRequested{});
  // A pause starts with Retry focused, an installation in progress with no focus, and success
  // shows no buttons. A click needs press and release on the same button. Tab goes Cancel then
  // Retry without wrapping. Shift, held or released, reverses it. Only a focus loss clears Shift.
  const std::vector<InputCase> cases = {
      {"pressing on Cancel focuses it at once",
       Shown::InProgress,
       {at(kOnCancel), kPress},
       kCancelNode},
      {"press and release on Cancel cancels",
       Shown::InProgress,
       click_at(kOnCancel),
       kCancelNode,
       {130}},
      {"press on Cancel, release on Retry does nothing",
       Shown::Paused,
       {at(kOnCancel), kPress, at(kOnRetry), kRelease},
       kCancelNode},
      {"press and release on Retry retries", Shown::Paused, click_at(kOnRetry), 0, {}, 1},
      {"a press outside keeps the focus and clears pressed",
       Shown::Paused,
       {at(kOnNothing), kPress, at(kOnRetry), kRelease},
       kRetryNode},
      {"a resize between press and release",
       Shown::InProgress,
       {at(kOnCancel), kPress, resized, kRelease},
       kCancelNode},
      {"a scale change between press and release",
       Shown::InProgress,
       {at(kOnCancel), kPress, rescaled, kRelease},
       kCancelNode},
      {"a focus loss between press and release",
       Shown::InProgress,
       {at(kOnCancel), kPress, focus_lost, kRelease},
       kCancelNode},
      {"the cursor left between press and release",
       Shown::InProgress,
       {at(kOnCancel), kPress, window_event(we::CursorLeft{}), kRelease},
       kCancelNode},
      {"the right button is ignored",
       Shown::InProgress,
       {at(kOnCancel), window_event(we::MouseInput{ElementState::Pressed, MouseButton::Right}),
        window_event(we::MouseInput{ElementState::Released, MouseButton::Right})},
       0},
      {"a release without a press", Shown::InProgress, {at(kOnCancel), kRelease}, 0},
      {"Tab focuses Cancel, Tab again keeps it",
       Shown::InProgress,
       {key(Key::Tab), key(Key::Tab)},
       kCancelNode},
      {"Shift+Tab from none focuses Retry",
       Shown::Paused,
       {shift(true), key(Key::Tab)},
       kRetryNode,
       {},
       0,
       false,
       0},
      {"gaining the focus keeps Shift",
       Shown::Paused,
       {shift(true), focus_gained, key(Key::Tab)},
       kRetryNode,
       {},
       0,
       false,
       0},
      {"a focus loss clears Shift, so Tab moves forwards",
       Shown::Paused,
       {shift(true), focus_lost, key(Key::Tab)},
       kCancelNode,
       {},
       0,
       false,
       0},
      {"Shift released again moves forwards",
       Shown::Paused,
       {shift(true), shift(false), key(Key::Tab)},
       kCancelNode,
       {},
       0,
       false,
       0},
      {"a repeated Tab is ignored",
       Shown::InProgress,
       {key(Key::Tab, ElementState::Pressed, true)},
       0},
      {"a released Tab is ignored", Shown::InProgress, {key(Key::Tab, ElementState::Released)}, 0},
      {"Enter and Space without focus do nothing",
       Shown::InProgress,
       {key(Key::Enter), key(Key::Space)},
       0},
      {"a repeated Enter on Cancel does nothing",
       Shown::InProgress,
       {key(Key::Tab), key(Key::Enter, ElementState::Pressed, true)},
       kCancelNode},
      {"Tab and Enter cancel",
       Shown::InProgress,
       {key(Key::Tab), key(Key::Enter)},
       kCancelNode,
       {130}},
      {"Space on the focused Retry retries", Shown::Paused, {key(Key::Space)}, 0, {}, 1},
      {"Tab, Tab, Enter from Retry reaches Retry again",
       Shown::Paused,
       {key(Key::Tab), key(Key::Tab), key(Key::Enter)},
       0,
       {},
       1},
      {"Enter on a focus hidden since",
       Shown::InProgress,
       {key(Key::Enter)},
       kRetryNode,
       {},
       0,
       false,
       kRetryNode},
      {"any other key is ignored", Shown::Paused, {key(Key::Other)}, kRetryNode},
      {"Escape while installing", Shown::InProgress, {key(Key::Escape)}, 0, {130}},
      {"Escape while paused", Shown::Paused, {key(Key::Escape)}, kRetryNode, {130}},
      {"Escape after success ends the loop", Shown::Completed, {key(Key::Escape)}, 0, {}, 0, true},
      {"a repeated Escape is ignored",
       Shown::InProgress,
       {key(Key::Escape, ElementState::Pressed, true)},
       0},
      {"close while installing", Shown::InProgress, {close}, 0, {130}},
      {"close while paused", Shown::Paused, {close}, kRetryNode, {130}},
      {"close after success ends the loop", Shown::Completed, {close}, 0, {}, 0, true},
      {"no button after success", Shown::Completed, click_at(kOnCancel), 0},
      {"Tab after success keeps no focus",
       Shown::Completed,
       {key(Key::Tab)},
       0,
       {},
       0,
       false,
       kCancelNode},
  };
  // Each case gets a fresh harness, so no focus, Shift state or scripted result carries over
  // between cases.
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    open(h, c.shown);
    // Applied after open, so it replaces the focus the state was reached with.
    if (c.start_focus) h.app().state.focused = *c.start_focus;
    h.send_all(c.events);
    EXPECT_EQ(h.app().state.focused, c.focused);
    EXPECT_EQ(h.record().exit_statuses, c.exits);
    EXPECT_EQ(h.loop().exited, c.loop_exited);
    // Joined before counting, because a retry's run is counted inside its thread.
    h.join_retry();
    EXPECT_EQ(h.script().run_count(), 1 + c.retries);
    // A retry clears the pause: the state is in progress again and shows the checking summary.
    if (c.retries > 0) {
      EXPECT_EQ(derived_state(h.app().state), DerivedState::InProgress);
      EXPECT_EQ(h.app().state.summary, checking_summary());
    }
  }
}

// Every change to focus or layout asks for one redraw and publishes the accessibility tree once. A
// cursor move alone does neither.
TEST(EventHandling, FocusAndLayoutChangesAreRedrawnAndPublished) {
  Harness h;
  h.open_paused();
  // Baselines, because opening the window already redrew and published.
  const int redraws = h.record().redraw_requests;
  const int updates = h.record().accessibility_updates;
  h.send(key(Key::Tab));
  EXPECT_EQ(h.record().redraw_requests, redraws + 1);
  EXPECT_EQ(h.record().accessibility_updates, updates + 1);
  // The move adds nothing; the press on Retry accounts for one redraw and one publish.
  h.send_all({move_to(kOnRetry[0], kOnRetry[1]), kPress});
  EXPECT_EQ(h.record().redraw_requests, redraws + 2);
  EXPECT_EQ(h.record().accessibility_updates, updates + 2);
  h.send(window_event(we::Resized{{500, 500}}));
  EXPECT_EQ(h.record().redraw_requests, redraws + 3);
  EXPECT_EQ(h.record().accessibility_updates, updates + 3);
  // Moving the cursor alone changes nothing that is shown.
  h.send(move_to(1, 1));
  EXPECT_EQ(h.record().redraw_requests, redraws + 3);
}

// One row of the accessibility table, with the same meaning for focused, exits and retries as in
// the input table.
struct RequestCase {
  std::string name;
  Shown shown;
  window_toolkit::Event request;
  UiNodeId focused;
  std::vector<int> exits{};
  int retries = 0;
};

TEST(EventHandling, AccessibilityRequestTable) {
  const auto action = [](UiNodeId target, AccessibilityAction kind) {
    return accessibility(ActionRequested{target, kind});
  };
  // Requests for buttons that are not shown, for the status node, or with an action other than
  // Focus or Click change nothing. Click acts exactly as a mouse click, and a Click leaves no
  // focus behind.
  const std::vector<RequestCase> cases = {
      {"focus on a visible Cancel", Shown::Paused, action(kCancelNode, AccessibilityAction::Focus),
       kCancelNode},
      {"focus on a hidden Retry", Shown::InProgress, action(kRetryNode, AccessibilityAction::Focus),
       0},
      {"focus on the status node", Shown::Paused, action(kStatusNode, AccessibilityAction::Focus),
       kRetryNode},
      {"click on Cancel",
       Shown::InProgress,
       action(kCancelNode, AccessibilityAction::Click),
       0,
       {130}},
      {"click on a hidden Retry", Shown::InProgress, action(kRetryNode, AccessibilityAction::Click),
       0},
      {"click on Retry", Shown::Paused, action(kRetryNode, AccessibilityAction::Click), 0, {}, 1},
      {"another action on Retry", Shown::Paused, action(kRetryNode, AccessibilityAction::Other),
       kRetryNode},
      {"click on Cancel after success", Shown::Completed,
       action(kCancelNode, AccessibilityAction::Click), 0},
      {"deactivation", Shown::Paused, accessibility(AccessibilityDeactivated{}), kRetryNode},
      {"a payload of another kind", Shown::Paused, window_toolkit::UserEvent{std::any(42)},
       kRetryNode},
  };
  // A fresh harness per case, joined before counting runs, as in the input table.
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    open(h, c.shown);
    h.send(c.request);
    EXPECT_EQ(h.app().state.focused, c.focused);
    EXPECT_EQ(h.record().exit_statuses, c.exits);
    h.join_retry();
    EXPECT_EQ(h.script().run_count(), 1 + c.retries);
  }
}

// A screen reader's first request for the tree publishes it once more on top of what opening
// published.
TEST(EventHandling, TheInitialTreeRequestPublishesTheTree) {
  Harness h;
  h.open_installing();
  const int updates = h.record().accessibility_updates;
  h.send(accessibility(InitialTreeRequested{}));
  EXPECT_EQ(h.record().accessibility_updates, updates + 1);
}

// Redraws are paced by the fake clock. The first wait redraws at once and sets the loop's deadline
// 50 ms ahead.
TEST(WaitStep, TheFirstWaitRedrawsAtOnceThenEvery50MsCountedFromNow) {
  Harness h;
  h.open_installing();
  const MonotonicInstant start = h.clock().now;

  h.send(window_toolkit::AboutToWait{});
  EXPECT_EQ(h.record().redraw_requests, 1);
  EXPECT_EQ(h.loop().wait_until, start + 50ms);

  // At start+49 the deadline has not passed, so neither the redraw count nor the deadline changes.
  h.clock().advance(49ms);
  h.send(window_toolkit::AboutToWait{});
  EXPECT_EQ(h.record().redraw_requests, 1);
  EXPECT_EQ(h.loop().wait_until, start + 50ms);

  // At start+50 the deadline is reached: one redraw, and the next deadline is start+100.
  h.clock().advance(1ms);
  h.send(window_toolkit::AboutToWait{});
  EXPECT_EQ(h.record().redraw_requests, 2);
  EXPECT_EQ(h.loop().wait_until, start + 100ms);

  // A late wake-up: the next frame is 50 ms from now, not from the deadline.
  h.clock().advance(80ms);
  h.send(window_toolkit::AboutToWait{});
  EXPECT_EQ(h.record().redraw_requests, 3);
  EXPECT_EQ(h.loop().wait_until, start + 180ms);
  EXPECT_FALSE(h.loop().exited);
}

// Two progress messages are sent straight into the channel, and one waiting step drains both.
TEST(WaitStep, DrainedProgressReplacesTheSummaryAndIsPublishedOnce) {
  Harness h;
  h.open_installing();
  const ProgressSummary first{"Downloading", ProgressPercentages{10, 0},
                              ProgressPhase::Downloading};
  const ProgressSummary second{"Installing", ProgressPercentages{100, 40},
                               ProgressPhase::Installing};
  (void)h.app().worker_sender->send(worker_message::Progress{first});
  (void)h.app().worker_sender->send(worker_message::Progress{second});

  const int updates = h.record().accessibility_updates;
  h.send(window_toolkit::AboutToWait{});
  // The later summary wins. The earlier one is replaced without being published on its own.
  EXPECT_EQ(h.app().state.summary, second);
  EXPECT_EQ(h.record().accessibility_updates, updates + 1);
  // Empty after the waiting step, since the drain reads until nothing is left.
  EXPECT_EQ(h.app().worker_receiver.try_receive().error(), support::TryReceiveError::Empty);
  // With nothing new in the channel, a waiting step publishes nothing.
  h.send(window_toolkit::AboutToWait{});
  EXPECT_EQ(h.record().accessibility_updates, updates + 1);
}

// A failure's Finished message joins and drops the thread, keeps the error text, focuses Retry and
// leaves the loop running.
TEST(WaitStep, FinishedJoinsTheThreadAndPausesOnFailure) {
  Harness h;
  h.open_paused();
  EXPECT_FALSE(h.app().install_thread);
  EXPECT_EQ(h.app().state.error, "no network");
  EXPECT_EQ(h.app().state.focused, kRetryNode);
  EXPECT_FALSE(h.loop().exited);
}

TEST(WaitStep, AfterSuccessTheLoopEndsAtTheFirstWait500MsLater) {
  Harness h;
  h.open_completed();
  // The completion time is the clock's time at the drain, and the 500 ms before the loop ends is
  // counted from it.
  EXPECT_EQ(h.app().state.completed->at, h.clock().now);
  EXPECT_EQ(h.app().state.summary, starting_summary());
  EXPECT_FALSE(h.app().install_thread);
  EXPECT_FALSE(h.loop().exited);
  // At 499 ms the loop keeps running. At exactly 500 ms the next waiting step ends it.
  h.clock().advance(499ms);
  h.send(window_toolkit::AboutToWait{});
  EXPECT_FALSE(h.loop().exited);
  h.clock().advance(1ms);
  h.send(window_toolkit::AboutToWait{});
  EXPECT_TRUE(h.loop().exited);
  // Success ends only the loop; exit_process is never called.
  EXPECT_TRUE(h.record().exit_statuses.empty());
}

TEST(WaitStep, RetryAfterAFailureRunsAgainAndSucceeds) {
  Harness h;
  h.open_paused();
  // Queued before Enter, because Enter on the focused Retry starts the new run at once.
  h.script().results.push_back(HostVersionTriple{3, 1, 4});
  h.send(key(Key::Enter));
  // The retry resets the state at once, before the run ends: checking summary, error cleared.
  EXPECT_EQ(h.app().state.summary, checking_summary());
  EXPECT_FALSE(h.app().state.error);
  h.wait_for_thread();
  // Draining the retry's success marks completion with the version that run returned.
  h.send(window_toolkit::AboutToWait{});
  ASSERT_TRUE(h.app().state.completed);
  EXPECT_EQ(h.app().state.completed->version, (HostVersionTriple{3, 1, 4}));
  EXPECT_EQ(h.script().run_count(), 2);
}

// Uses the real exit_process inside a death test. Tab focuses Cancel and Enter cancels, which must
// end the child with status 130.
TEST(CancelDeathTest, TheProgramsCancelEndsTheProcessWith130AndPrintsNothing) {
  // The pattern requires empty stderr, so a printed message, or reaching the fputs, fails the
  // test.
  EXPECT_EXIT(
      {
        Harness h;
        h.app().effects.exit_process = WindowEffects::system().exit_process;
        h.open_installing();
        h.send(key(Key::Tab));
        h.send(key(Key::Enter));
        std::fputs("not reached\n", stderr);
      },
      ::testing::ExitedWithCode(130), "^$");
}

}  // namespace
}  // namespace updater_bootstrap::gui
