// Window mode's choices without a display: the back-end candidates, the
// retry variable, the fall-through from a failing back end, and the outcome
// once the window's loop has ended, with the drain of a running installation
// onto the terminal.

#include "src/window_bringup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/gui/install_worker.hpp"
#include "src/gui/tests/fake_window.hpp"
#include "src/tests/captured_stream.hpp"
#include "tests/support/temp_dir.hpp"

namespace updater_bootstrap {
namespace {

using updater_client::HostVersionTriple;

// Builds an environment lookup over a fixed map, so display_candidates is tested without touching
// the process environment. A missing name reads as unset, while a present empty value comes back
// as an empty string.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// One row of the candidate table: the retry flag and environment go in, and the ordered back-end
// list is what should come out.
struct CandidateCase {
  std::string name;
  bool retry;
  std::map<std::string, std::string> environment;
  std::vector<DisplayBackend> expected;
};

TEST(DisplayCandidates, WaylandFirstUnlessRetryingThenX11) {
  using enum DisplayBackend;
  // The rows pin two rules: retrying drops Wayland even when WAYLAND_DISPLAY is set, and an empty
  // value counts as unset. So "only Wayland while retrying" and "empty values count as unset" both
  // end with no candidates.
  const std::vector<CandidateCase> cases = {
      {"both", false, {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {Wayland, X11}},
      {"both while retrying", true, {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {X11}},
      {"only Wayland", false, {{"WAYLAND_DISPLAY", "wayland-0"}}, {Wayland}},
      {"only Wayland while retrying", true, {{"WAYLAND_DISPLAY", "wayland-0"}}, {}},
      {"only X11", false, {{"DISPLAY", ":1"}}, {X11}},
      {"empty values count as unset", false, {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, {}},
      {"an empty Wayland display", false, {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, {X11}},
      {"nothing", false, {}, {}},
  };
  for (const CandidateCase& c : cases) {
    // Tags any failure with the row's name, since all rows run inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_candidates(c.retry, environment_of(c.environment)), c.expected);
  }
}

TEST(TakeX11RetryFlag, AnyValueCountsAndTheVariableIsRemoved) {
  const char* name = "QUILLAR_BOOTSTRAP_X11_RETRY";
  // "1", "" and "0" each count as set, because only presence matters. After each take the variable
  // is gone from the real process environment, so the final call returns false.
  for (const char* value : {"1", "", "0"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(::setenv(name, value, 1), 0);
    EXPECT_TRUE(take_x11_retry_flag());
    EXPECT_EQ(std::getenv(name), nullptr);
  }
  EXPECT_FALSE(take_x11_retry_flag());
}

// A probe whose answers the test sets per back end.
struct ProbeScript {
  // Back ends whose open fails, mapped to the reason returned.
  std::map<DisplayBackend, std::string> open_fails;
  std::map<DisplayBackend, std::string> check_fails;
  // Every open and check in call order, such as "open Wayland", so a row can assert that check is
  // skipped after a failed open.
  std::vector<std::string> calls;

  // The lambdas capture this, so the script must stay alive at one address while the probe is
  // used; each row keeps it on the stack across the choose_backend call.
  BackendProbe probe() {
    return BackendProbe{
        .open = [this](DisplayBackend backend)
            -> support::Result<window_toolkit::BackendLibraries, std::string> {
          calls.push_back("open " + std::string(display_backend_name(backend)));
          if (open_fails.contains(backend)) return support::fail(open_fails.at(backend));
          return window_toolkit::BackendLibraries{};
        },
        .check = [this](DisplayBackend backend, const window_toolkit::BackendLibraries&)
            -> support::Result<void, std::string> {
          calls.push_back("check " + std::string(display_backend_name(backend)));
          if (check_fails.contains(backend)) return support::fail(check_fails.at(backend));
          return {};
        },
    };
  }
};

// chosen is empty when every candidate should fail, and then failure holds the expected reason.
// log is the expected text for both err and the log file.
struct ChooseCase {
  std::string name;
  std::vector<DisplayBackend> candidates;
  std::map<DisplayBackend, std::string> open_fails;
  std::map<DisplayBackend, std::string> check_fails;
  std::optional<DisplayBackend> chosen;
  std::string failure;
  std::vector<std::string> calls;
  std::string log;
};

TEST(ChooseBackend, AFailingBackendIsLoggedAndTheNextTried) {
  using enum DisplayBackend;
  const std::string missing =
      "Missing GUI library (libwayland-client.so.0: no; libwayland-client.so: no)";
  const std::string symbols =
      "Could not load the required symbols from libxkbcommon.so.0 / libxkbcommon.so";
  // A failing candidate is logged only when another follows it. The lone X11 failure logs nothing;
  // with both failing, only Wayland's line appears and X11's reason becomes the error.
  const std::vector<ChooseCase> cases = {
      {"Wayland usable",
       {Wayland, X11},
       {},
       {},
       Wayland,
       "",
       {"open Wayland", "check Wayland"},
       ""},
      {"Wayland's library missing",
       {Wayland, X11},
       {{Wayland, missing}},
       {},
       X11,
       "",
       {"open Wayland", "open X11", "check X11"},
       "Wayland setup unavailable: " + missing + "; trying X11.\n"},
      {"Wayland's symbols missing",
       {Wayland, X11},
       {},
       {{Wayland, symbols}},
       X11,
       "",
       {"open Wayland", "check Wayland", "open X11", "check X11"},
       "Wayland setup unavailable: " + symbols + "; trying X11.\n"},
      {"the only candidate fails: nothing logged here",
       {X11},
       {{X11, "Missing GUI library (libX11.so.6: gone)"}},
       {},
       std::nullopt,
       "Missing GUI library (libX11.so.6: gone)",
       {"open X11"},
       ""},
      {"both fail: the last reason",
       {Wayland, X11},
       {{Wayland, missing}},
       {{X11, "no XOpenDisplay"}},
       std::nullopt,
       "no XOpenDisplay",
       {"open Wayland", "open X11", "check X11"},
       "Wayland setup unavailable: " + missing + "; trying X11.\n"},
  };
  for (const ChooseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::tests::support::TempDir root;
    tests::CapturedStream err;
    ProbeScript script{c.open_fails, c.check_fails, {}};
    auto chosen = choose_backend(root.path().string(), c.candidates, script.probe(), err.get());
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(chosen->backend, *c.chosen);
      // The index must point back at the chosen back end in the candidate list; run_setup_window
      // uses it to tell whether a later candidate exists.
      EXPECT_EQ(c.candidates[chosen->index], *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), c.failure);
    }
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(err.text(), c.log);
    // The same text must reach both err and root/bootstrap.log. A missing file counts as empty,
    // which matches the rows that log nothing.
    const auto log_file = root.path() / "bootstrap.log";
    EXPECT_EQ(std::filesystem::exists(log_file) ? ::tests::support::read_file(log_file) : "",
              c.log);
  }
}

// What the fallbacks were asked to do.
struct FallbackRecord {
  // Each restart's failed back end and reason, in call order.
  std::vector<std::pair<DisplayBackend, std::string>> restarts;
  int terminal_runs = 0;
};

// Both fallbacks fail with a fixed marker, so the result string shows which one finish_window_mode
// took: "failed restarted" or "failed terminal run". They capture record by reference, so it must
// outlive the returned struct.
WindowFallbacks record_fallbacks(FallbackRecord& record, std::FILE* err) {
  return WindowFallbacks{
      .restart_for_x11_retry = [&record](DisplayBackend failed,
                                         std::string reason) -> InstallResult {
        record.restarts.emplace_back(failed, std::move(reason));
        return support::fail(std::string("restarted"));
      },
      .terminal_run = [&record]() -> InstallResult {
        ++record.terminal_runs;
        return support::fail(std::string("terminal run"));
      },
      .err = err,
  };
}

// The first five fields set up the app, and the rest are what finish_window_mode should produce;
// restarts, terminal_runs and logged default so that short rows can omit them.
struct OutcomeCase {
  std::string name;
  std::optional<std::string> window_error;
  bool install_started;
  std::optional<std::string> error;
  bool completed;
  bool later_candidate;
  // "ok <version>" or "failed <text>"
  std::string result;
  int restarts = 0;
  int terminal_runs = 0;
  bool logged = false;
};

std::string describe(const InstallResult& result) {
  return result ? "ok " + updater_client::to_string(*result) : "failed " + result.error();
}

// Only a window that failed before anything started, with no paused error and a later candidate,
// restarts. Every other window error is logged once and then gives, in this order, the paused
// error, the success, or a terminal run when no install thread exists.
TEST(FinishWindowMode, DecisionTable) {
  const std::optional<std::string> gone = "display connection lost";
  const std::vector<OutcomeCase> cases = {
      {"success", std::nullopt, true, std::nullopt, true, true, "ok 1.2.3"},
      {"the loop ended without success", std::nullopt, true, std::nullopt, false, true,
       "failed Installation canceled"},
      {"a window error before anything started, X11 next", gone, false, std::nullopt, false, true,
       "failed restarted", 1},
      {"a window error before anything started, nothing next", gone, false, std::nullopt, false,
       false, "failed terminal run", 0, 1, true},
      {"a window error while paused", gone, true, "no network", false, true, "failed no network", 0,
       0, true},
      {"a thread that could not start, X11 next", gone, false, "no threads", false, true,
       "failed no threads", 0, 0, true},
      {"a window error after success", gone, true, std::nullopt, true, true, "ok 1.2.3", 0, 0,
       true},
      {"a window error with no thread and no result", gone, true, std::nullopt, false, true,
       "failed terminal run", 0, 1, true},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::tests::support::TempDir root;
    gui::testing::FakeApp fake(gui::testing::fake_settings(root.path().string()));
    gui::SetupWindowApp& app = *fake.app;
    app.window_error = c.window_error;
    app.install_started = c.install_started;
    app.state.error = c.error;
    // Completed with version 1.2.3, which describe prints as "ok 1.2.3".
    if (c.completed) app.state.completed = gui::CompletedInstall{{1, 2, 3}, {}};
    tests::CapturedStream err;
    FallbackRecord record;
    const InstallResult result = finish_window_mode(app, DisplayBackend::Wayland, c.later_candidate,
                                                    record_fallbacks(record, err.get()));
    EXPECT_EQ(describe(result), c.result);
    EXPECT_EQ(static_cast<int>(record.restarts.size()), c.restarts);
    // The restart must carry the failing back end and the window's own error text as its reason.
    if (!record.restarts.empty()) {
      EXPECT_EQ(record.restarts[0].first, DisplayBackend::Wayland);
      EXPECT_EQ(record.restarts[0].second, *c.window_error);
    }
    EXPECT_EQ(record.terminal_runs, c.terminal_runs);
    // The unavailability line is expected on err only for rows marked logged; it embeds the window
    // error text.
    const std::string line = c.logged ? "Setup window unavailable: " + *c.window_error +
                                            "; continuing in terminal mode.\n"
                                      : "";
    EXPECT_EQ(err.text(), line);
  }
}

// A window error while the installation runs: the same installation finishes
// on the terminal, its progress shown there, and no second one starts.
TEST(FinishWindowMode, AWindowErrorWhileInstallingDrainsTheRunningInstallation) {
  ::tests::support::TempDir root;
  gui::testing::FakeApp fake(gui::testing::fake_settings(root.path().string()));
  gui::SetupWindowApp& app = *fake.app;
  std::atomic<int> runs = 0;
  // The fake install reports two summaries and returns 4.5.6. runs counts the calls, so the test
  // can show that the drain reuses this installation instead of starting a second one.
  app.effects.install = [&runs](SharedSettings, ProgressSink& sink) -> InstallResult {
    ++runs;
    sink.report(checking_summary());
    sink.report({"Downloading", ProgressPercentages{50, 0}, ProgressPhase::Downloading});
    return HostVersionTriple{4, 5, 6};
  };
  // start_install must mark the installation started, which the next line asserts. The window
  // error is set only afterwards, so finish_window_mode sees a running installation.
  gui::start_install(app);
  ASSERT_TRUE(app.install_started);
  app.window_error = "Could not allocate installer surface";

  tests::CapturedStream err;
  FallbackRecord record;
  const InstallResult result =
      finish_window_mode(app, DisplayBackend::X11, false, record_fallbacks(record, err.get()));
  EXPECT_EQ(describe(result), "ok 4.5.6");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(record.terminal_runs, 0);
  EXPECT_TRUE(record.restarts.empty());
  // err gets the log line and then the progress lines the drain forwarded, while the log file gets
  // only the log line, so progress goes to the sink's stream and not to the log.
  EXPECT_EQ(err.text(),
            "Setup window unavailable: Could not allocate installer surface; continuing in "
            "terminal mode.\n"
            "Checking for updates...\n"
            "Downloading - downloaded 50%, installed 0%\n");
  EXPECT_EQ(::tests::support::read_file(root.path() / "bootstrap.log"),
            "Setup window unavailable: Could not allocate installer surface; continuing in "
            "terminal mode.\n");
  // After the drain both the install thread and the window's sender are released.
  EXPECT_FALSE(app.install_thread);
  EXPECT_FALSE(app.worker_sender);
}

TEST(DrainToTerminal, AThreadThatEndsWithoutFinishedGivesTheClosedChannelText) {
  gui::testing::FakeApp fake;
  gui::SetupWindowApp& app = *fake.app;
  // The thread sends one Progress and ends without Finished, and its copy of the sender goes with
  // it. Because drain_to_terminal also drops the app's sender, receive ends and the initial
  // closed-channel failure is returned.
  app.install_thread = std::thread([sender = *app.worker_sender] {
    (void)sender.send(gui::worker_message::Progress{checking_summary()});
  });
  tests::CapturedStream err;
  TerminalProgressSink sink([] { return std::chrono::steady_clock::now(); }, err.get());
  const InstallResult result = drain_to_terminal(app, sink);
  EXPECT_EQ(describe(result), "failed receiving on a closed channel");
  EXPECT_EQ(err.text(), "Checking for updates...\n");
  EXPECT_FALSE(app.install_thread);
}

}  // namespace
}  // namespace updater_bootstrap
