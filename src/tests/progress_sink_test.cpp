/*
 * Tests progress_line and the rate-limited TerminalProgressSink, whose clock is injected so each
 * report can be stamped by hand. A line is printed when its text changes and either its phase
 * differs from the remembered one or at least 250 ms have passed since the last printed line. An
 * unchanged text only updates the remembered phase, and a dropped line is neither queued nor
 * remembered.
 */
#include "src/progress_sink.hpp"

#include <gtest/gtest.h>

#include "src/tests/captured_stream.hpp"

namespace updater_bootstrap {
namespace {

using namespace std::chrono_literals;

ProgressSummary summary(std::string text, ProgressPhase phase) {
  return {std::move(text), std::nullopt, phase};
}

// A sink whose clock the test moves by hand.
class TerminalSinkTest : public ::testing::Test {
 protected:
  void at(std::chrono::milliseconds since_start, const ProgressSummary& s) {
    now_ = TerminalProgressSink::Instant{} + 1h + since_start;
    sink_.report(s);
  }
  std::string printed() { return out_.text(); }

  TerminalProgressSink::Instant now_{};
  tests::CapturedStream out_;
  // The clock lambda reads now_ on every call, so at() sets the time just before each report. out_
  // is declared before sink_, so it is built first.
  TerminalProgressSink sink_{[this] { return now_; }, out_.get()};
};

TEST_F(TerminalSinkTest, FirstReportPrintsCheckingLineInAscii) {
  at(0ms, checking_summary());
  EXPECT_EQ(printed(), "Checking for updates...\n");
}

TEST_F(TerminalSinkTest, RepeatedLineIsPrintedOnceAndOnlyRefreshesPhase) {
  at(0ms, summary("a", ProgressPhase::Downloading));
  at(50ms, summary("a", ProgressPhase::Downloading));
  // Same line, new phase: not printed, but the phase is remembered...
  at(100ms, summary("a", ProgressPhase::Installing));
  // ...so this change counts as within the same phase and is rate-limited.
  at(200ms, summary("b", ProgressPhase::Installing));
  EXPECT_EQ(printed(), "a\n");
}

TEST_F(TerminalSinkTest, ChangedLineWithinRateLimitIsLostNotDelayed) {
  at(0ms, summary("a", ProgressPhase::Downloading));
  at(100ms, summary("b", ProgressPhase::Downloading));
  at(249ms, summary("c", ProgressPhase::Downloading));
  at(300ms, summary("d", ProgressPhase::Downloading));
  // 200 ms after "d": dropped even though 500 ms passed since "a".
  at(500ms, summary("e", ProgressPhase::Downloading));
  at(550ms, summary("f", ProgressPhase::Downloading));
  EXPECT_EQ(printed(), "a\nd\nf\n");
}

TEST_F(TerminalSinkTest, DroppedLineIsNotRemembered) {
  at(0ms, summary("a", ProgressPhase::Downloading));
  at(100ms, summary("b", ProgressPhase::Downloading));
  // b was dropped at 100 ms, so at 400 ms it still differs from the remembered a and is printed.
  at(400ms, summary("b", ProgressPhase::Downloading));
  EXPECT_EQ(printed(), "a\nb\n");
}

TEST_F(TerminalSinkTest, PhaseChangeIsPrintedAtOnce) {
  at(0ms, summary("a", ProgressPhase::Downloading));
  at(10ms, summary("b", ProgressPhase::Installing));
  at(20ms, summary("c", ProgressPhase::Done));
  EXPECT_EQ(printed(), "a\nb\nc\n");
}

TEST_F(TerminalSinkTest, ClockGoingBackwardsCountsAsTooSoon) {
  at(1000ms, summary("a", ProgressPhase::Downloading));
  at(0ms, summary("b", ProgressPhase::Downloading));
  at(1250ms, summary("c", ProgressPhase::Downloading));
  EXPECT_EQ(printed(), "a\nc\n");
}

TEST(ProgressLineTest, FormatsTextAndPercentages) {
  const std::pair<ProgressSummary, std::string> cases[] = {
      {{"Starting\u2026", std::nullopt, ProgressPhase::Starting}, "Starting..."},
      {{"Downloading update 1 of 2\u2026", ProgressPercentages{49.5, 12.5},
        ProgressPhase::Downloading},
       "Downloading update 1 of 2... - downloaded 50%, installed 12%"},
      {{"x", ProgressPercentages{0.5, 2.5}, ProgressPhase::Downloading},
       "x - downloaded 0%, installed 2%"},
      {{"x", ProgressPercentages{99.6, 0.4}, ProgressPhase::Installing},
       "x - downloaded 100%, installed 0%"},
      {{"\u00e9t\u00e9", ProgressPercentages{100, 100}, ProgressPhase::Done},
       "\\u{e9}t\\u{e9} - downloaded 100%, installed 100%"},
  };
  for (const auto& [summary, line] : cases) {
    EXPECT_EQ(progress_line(summary), line);
  }
}

}  // namespace
}  // namespace updater_bootstrap
