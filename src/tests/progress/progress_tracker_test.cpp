/*
 * Unit tests for the progress tracker. update_tracked_task folds each answer for a download or an
 * install into one entry per package, complete_all_tasks marks every present part done, and
 * summarize_progress turns the entries into text, averaged percentages and a phase. Parametrised
 * tables pin down how a single part reacts to states and hostile percents, and what one summary
 * reads. The plain tests cover how entries are keyed and how summaries keep running maxima across
 * calls, which is why several of them summarise one tracker repeatedly.
 */
#include "src/progress/progress_tracker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/tests/progress_test_tasks.hpp"

namespace updater_bootstrap {
namespace {

using namespace tests;
using enum tests::State;

// NaN and the infinities stand for percents that carry no usable number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Percent defaults to 0, which the Waiting and table rows rely on.
struct Answer {
  TaskKind task;
  State state;
  double percent = 0;
};

// Order matters: a part's fields only move forward, and entries are created in first-seen order.
void apply(ProgressTracker& tracker, const std::vector<Answer>& answers) {
  for (const Answer& a : answers) {
    update_tracked_task(tracker, a.task, task_state(a.state), a.percent);
  }
}

// ---- One part, answer by answer --------------------------------------------

struct PartStep {
  State state;
  double percent;
  // Expected percent, started and complete after this step, in that field order.
  PartProgress expected;
};

struct PartCase {
  std::string name;
  std::vector<PartStep> steps;
};

// Makes gtest print the case name rather than raw bytes when a case fails.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

class TrackedPart : public ::testing::TestWithParam<PartCase> {};

// After every step there must be exactly one entry, holding a download part and no install.
TEST_P(TrackedPart, FollowsTheFoldingRules) {
  ProgressTracker tracker;
  const TaskKind download = host_task(Part::Download, 2);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const PartStep& step = GetParam().steps[i];
    update_tracked_task(tracker, download, task_state(step.state), step.percent);
    ASSERT_EQ(tracker.tasks.size(), 1u);
    ASSERT_TRUE(tracker.tasks[0].download.has_value());
    EXPECT_FALSE(tracker.tasks[0].install.has_value());
    EXPECT_EQ(*tracker.tasks[0].download, step.expected) << "after step " << i;
  }
}

// Each row traces one part. Working 120 is clamped to 99, and a later Working 30 leaves it at 99
// because percents never drop; 99.9 also stays 99. Only Complete gives 100, whatever percent it
// carries, and a complete part ignores every later answer. Failed takes the percent but changes
// neither flag. NaN keeps the earlier percent, or 0 on a new part.
INSTANTIATE_TEST_SUITE_P(
    Answers, TrackedPart,
    ::testing::Values(
        PartCase{"Working50", {{Working, 50, {50, true, false}}}},
        PartCase{"Over99IsClampedAndNeverLowered",
                 {{Working, 120, {99, true, false}}, {Working, 30, {99, true, false}}}},
        PartCase{"NaNOnNewPartCountsAsZero", {{Working, kNaN, {0, true, false}}}},
        PartCase{"NaNKeepsEarlierPercent",
                 {{Working, 40, {40, true, false}}, {Working, kNaN, {40, true, false}}}},
        PartCase{"InfinityCountsAsZero",
                 {{Working, kInf, {0, true, false}}, {Working, -kInf, {0, true, false}}}},
        PartCase{"NegativeIsClampedToZero", {{Working, -5, {0, true, false}}}},
        PartCase{"JustBelow100StaysAt99", {{Working, 99.9, {99, true, false}}}},
        PartCase{"WaitingCreatesUnstartedPart", {{Waiting, 0, {0, false, false}}}},
        PartCase{"FailedChangesNoFlag",
                 {{Waiting, 0, {0, false, false}}, {Failed, 30, {30, false, false}}}},
        PartCase{"CompleteIs100WhateverItsPercent", {{Complete, 7, {100, true, true}}}},
        PartCase{"CompleteStaysComplete",
                 {{Working, 60, {60, true, false}},
                  {Complete, 100, {100, true, true}},
                  {Working, 10, {100, true, true}},
                  {Waiting, 0, {100, true, true}},
                  {Failed, 0, {100, true, true}}}}),
    [](const auto& info) { return info.param.name; });

// ---- Keys -------------------------------------------------------------------

TEST(ProgressTrackerKeys, DownloadAndInstallOfOnePackageShareOneEntry) {
  // The host install and the module download arrive later, yet each joins the entry its package
  // already has, and entry order follows each package's first answer.
  ProgressTracker tracker;
  apply(tracker, {{host_task(Part::Download, 2), Working, 30},
                  {host_task(Part::Install, 2), Waiting, 0},
                  {module_task(Part::Install, "spell"), Working, 20},
                  {module_task(Part::Download, "spell"), Complete, 100}});

  ASSERT_EQ(tracker.tasks.size(), 2u);
  // The target comes out the same whichever part's kind it is computed from, so either kind
  // identifies the entry.
  EXPECT_EQ(tracker.tasks[0].target, task_target(host_task(Part::Install, 2)));
  EXPECT_EQ(tracker.tasks[0].download, (PartProgress{30, true, false}));
  EXPECT_EQ(tracker.tasks[0].install, (PartProgress{0, false, false}));
  EXPECT_EQ(tracker.tasks[1].target, task_target(module_task(Part::Download, "spell")));
  EXPECT_EQ(tracker.tasks[1].download, (PartProgress{100, true, true}));
  EXPECT_EQ(tracker.tasks[1].install, (PartProgress{20, true, false}));
}

TEST(ProgressTrackerKeys, EveryKeyFieldSeparatesEntriesInFirstSeenOrder) {
  ProgressTracker tracker;
  // Each kind differs from another in one field only (hash, patch, module name or module version),
  // so any field left out of the key would merge two of these entries.
  const std::vector<TaskKind> distinct{
      host_task(Part::Download, 2, "full"),
      host_task(Part::Download, 2, "delta"),  // same version, other package
      host_task(Part::Download, 3, "full"),
      module_task(Part::Download, "spell", 1, "full"),
      module_task(Part::Download, "spell", 2, "full"),
      module_task(Part::Download, "dict", 1, "full"),
  };
  for (const TaskKind& kind : distinct) {
    update_tracked_task(tracker, kind, task_state(Waiting), 0);
  }
  ASSERT_EQ(tracker.tasks.size(), distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    EXPECT_EQ(tracker.tasks[i].target, task_target(distinct[i])) << i;
  }
}

TEST(ProgressTrackerKeys, UrlAndBaseVersionAreNotPartOfTheKey) {
  TaskKind moved = host_task(Part::Download, 2);
  auto& id = moved.get<TaskKind::HostDownload>().id;
  id.url = "https://mirror/elsewhere";
  id.from_version = updater_client::HostVersionTriple{1, 0, 1};

  ProgressTracker tracker;
  // The moved kind differs only in URL and base version, so it updates the same entry, and its 20
  // replaces the earlier 10.
  apply(tracker, {{host_task(Part::Download, 2), Working, 10}, {moved, Working, 20}});
  ASSERT_EQ(tracker.tasks.size(), 1u);
  EXPECT_EQ(tracker.tasks[0].download->percent, 20);
}

// ---- complete_all_tasks -----------------------------------------------------

TEST(CompleteAllTasks, CompletesPresentPartsAndLeavesAbsentOnesAbsent) {
  ProgressTracker tracker;
  // The host install is Failed and the module download never appears. Completion makes each
  // existing part 100, started and complete, creates no missing part, and sets finished.
  apply(tracker, {{host_task(Part::Download, 2), Working, 30},
                  {host_task(Part::Install, 2), Failed, 0},
                  {module_task(Part::Install, "spell"), Waiting, 0}});
  complete_all_tasks(tracker);

  EXPECT_TRUE(tracker.finished);
  ASSERT_EQ(tracker.tasks.size(), 2u);
  const PartProgress done{100, true, true};
  EXPECT_EQ(tracker.tasks[0].download, done);
  EXPECT_EQ(tracker.tasks[0].install, done);
  EXPECT_FALSE(tracker.tasks[1].download.has_value());
  EXPECT_EQ(tracker.tasks[1].install, done);
}

// ---- Summaries of one state -------------------------------------------------

struct SummaryCase {
  std::string name;
  std::vector<Answer> answers;
  // When true, complete_all_tasks runs after the answers and before the summary is taken.
  bool finished;
  ProgressSummary expected;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class OneSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(OneSummary, ReadsAsExpected) {
  ProgressTracker tracker;
  apply(tracker, GetParam().answers);
  if (GetParam().finished) {
    complete_all_tasks(tracker);
  }
  EXPECT_EQ(summarize_progress(tracker), GetParam().expected);
}

using P = ProgressPercentages;
constexpr auto kChecking = ProgressPhase::Checking;
constexpr auto kDownloading = ProgressPhase::Downloading;
constexpr auto kInstalling = ProgressPhase::Installing;
constexpr auto kDone = ProgressPhase::Done;

// Worked numbers: one download complete and one at 50 average (100+50)/2 = 75. A Waiting
// install-only entry counts 0 beside a 40 download, giving 20. Installs at 100, 100 and 40 average
// 80. A started install lends its 60 to the download share instead of the download's own 10. After
// completion, an entry with no install part still counts 0 toward installs, so two entries give
// 50. A Waiting download shows no counter, only "Downloading updates…".
INSTANTIATE_TEST_SUITE_P(
    States, OneSummary,
    ::testing::Values(SummaryCase{"OneHostDownloadWorking50",
                                  {{host_task(Part::Download, 2), Working, 50}},
                                  false,
                                  {"Downloading update 1 of 1\u2026", P{50, 0}, kDownloading}},
                      SummaryCase{"DownloadOnlyWaiting",
                                  {{host_task(Part::Download, 2), Waiting, 0}},
                                  false,
                                  {"Downloading updates\u2026", P{0, 0}, kDownloading}},
                      SummaryCase{"DownloadCompleteInstallWaiting",
                                  {{host_task(Part::Download, 2), Complete, 100},
                                   {host_task(Part::Install, 2), Waiting, 0}},
                                  false,
                                  {"Installing updates\u2026", P{100, 0}, kInstalling}},
                      SummaryCase{"DownloadCompleteNoInstallAnswer",
                                  {{host_task(Part::Download, 2), Complete, 100}},
                                  false,
                                  {"Installing updates\u2026", P{100, 0}, kDone}},
                      SummaryCase{"InstallOnlyStartedCountsAsDownloaded",
                                  {{module_task(Part::Install, "spell"), Working, 30}},
                                  false,
                                  {"Installing update 1 of 1\u2026", P{30, 30}, kInstalling}},
                      SummaryCase{"InstallOnlyWaitingIsNotDownloaded",
                                  {{module_task(Part::Install, "spell"), Waiting, 0},
                                   {host_task(Part::Download, 2), Working, 40}},
                                  false,
                                  {"Downloading update 1 of 2\u2026", P{20, 0}, kDownloading}},
                      SummaryCase{"OneOfTwoDownloadsComplete",
                                  {{host_task(Part::Download, 2), Complete, 100},
                                   {module_task(Part::Download, "spell"), Working, 50}},
                                  false,
                                  {"Downloading update 2 of 2\u2026", P{75, 0}, kDownloading}},
                      SummaryCase{"InstallingPackageCountsWithItsInstallProgress",
                                  {{host_task(Part::Download, 2), Working, 10},
                                   {host_task(Part::Install, 2), Working, 60}},
                                  false,
                                  {"Downloading update 1 of 1\u2026", P{60, 60}, kDownloading}},
                      SummaryCase{"ThreePackagesTwoInstalledThirdStarted",
                                  {{host_task(Part::Download, 2), Complete, 100},
                                   {module_task(Part::Download, "a"), Complete, 100},
                                   {module_task(Part::Download, "b"), Complete, 100},
                                   {host_task(Part::Install, 2), Complete, 100},
                                   {module_task(Part::Install, "a"), Complete, 100},
                                   {module_task(Part::Install, "b"), Working, 40}},
                                  false,
                                  {"Installing update 3 of 3\u2026", P{100, 80}, kInstalling}},
                      SummaryCase{"EmptyTracker",
                                  {},
                                  false,
                                  {"Installing updates\u2026", std::nullopt, kInstalling}},
                      SummaryCase{"ManifestInfoWithEmptyTracker",
                                  {},
                                  true,
                                  {"Installing updates\u2026", std::nullopt, kDone}},
                      SummaryCase{"ManifestInfoCompletesEverything",
                                  {{host_task(Part::Download, 2), Working, 10},
                                   {host_task(Part::Install, 2), Waiting, 0},
                                   {module_task(Part::Download, "a"), Waiting, 0}},
                                  true,
                                  {"Installing update 2 of 2\u2026", P{100, 50}, kDone}}),
    [](const auto& info) { return info.param.name; });

// ---- Running maxima across summaries ----------------------------------------

TEST(SummarizeProgress, ThreePackagesCounterStopsAtThree) {
  // All downloads are complete and each install is at 10, so no install is done yet and the
  // counter reads 1 of 3.
  ProgressTracker tracker;
  const std::vector<TaskKind> installs{host_task(Part::Install, 2), module_task(Part::Install, "a"),
                                       module_task(Part::Install, "b")};
  apply(tracker, {{host_task(Part::Download, 2), Complete, 100},
                  {module_task(Part::Download, "a"), Complete, 100},
                  {module_task(Part::Download, "b"), Complete, 100},
                  {installs[0], Working, 10},
                  {installs[1], Working, 10},
                  {installs[2], Working, 10}});
  EXPECT_EQ(summarize_progress(tracker).text, "Installing update 1 of 3\u2026");
  apply(tracker, {{installs[0], Complete, 100}, {installs[1], Complete, 100}});
  EXPECT_EQ(summarize_progress(tracker).text, "Installing update 3 of 3\u2026");
  // With the third install complete as well, the counter stays at 3 of 3 rather than 4, and the
  // phase becomes Done.
  apply(tracker, {{installs[2], Complete, 100}});
  const ProgressSummary all = summarize_progress(tracker);
  EXPECT_EQ(all, (ProgressSummary{"Installing update 3 of 3\u2026", P{100, 100}, kDone}));
  EXPECT_EQ(tracker.max_install_index, 3u);
}

TEST(SummarizeProgress, CounterNeverDecreases) {
  ProgressTracker tracker;
  // An install-only entry counts as downloaded once its install has started...
  apply(tracker, {{module_task(Part::Install, "a"), Working, 10},
                  {host_task(Part::Download, 2), Working, 10}});
  EXPECT_EQ(summarize_progress(tracker).text, "Downloading update 2 of 2\u2026");
  // ...and no longer once its download turns up unfinished: fewer complete
  // entries, same counter.
  apply(tracker, {{module_task(Part::Download, "a"), Waiting, 0}});
  EXPECT_EQ(summarize_progress(tracker).text, "Downloading update 2 of 2\u2026");
  // The stored maximum, not the current count of finished downloads, keeps the shown index at 2.
  EXPECT_EQ(tracker.max_download_index, 2u);
}

TEST(SummarizeProgress, PercentagesNeverDecreaseWhenPackagesAppear) {
  ProgressTracker tracker;
  apply(tracker,
        {{host_task(Part::Download, 2), Working, 80}, {host_task(Part::Install, 2), Working, 40}});
  EXPECT_EQ(summarize_progress(tracker).percentages, (P{80, 40}));
  // Without the running maxima, the new Waiting package would drop the download average to
  // (80+0)/2 = 40 and the install average to 20; the summary keeps 80 and 40.
  apply(tracker, {{module_task(Part::Download, "a"), Waiting, 0}});
  EXPECT_EQ(summarize_progress(tracker).percentages, (P{80, 40}));
  EXPECT_EQ(tracker.max_download_percent, 80);
  EXPECT_EQ(tracker.max_install_percent, 40);
}

TEST(ProgressSummaries, CheckingAndStartingHaveNoPercentages) {
  // Neither phase has tracked tasks yet, so both summaries carry no percentages.
  EXPECT_EQ(checking_summary(),
            (ProgressSummary{"Checking for updates\u2026", std::nullopt, kChecking}));
  EXPECT_EQ(starting_summary(),
            (ProgressSummary{"Starting\u2026", std::nullopt, ProgressPhase::Starting}));
}

}  // namespace
}  // namespace updater_bootstrap
