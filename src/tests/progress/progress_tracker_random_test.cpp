// Seeded random answer sequences: nothing shown ever goes backwards and
// nothing shows 100 before it is complete.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "src/progress/progress_tracker.hpp"
#include "src/tests/progress_test_tasks.hpp"

namespace updater_bootstrap {
namespace {

using namespace tests;
using enum tests::State;

// Up to four packages, each with its download, its install or both.
std::vector<TaskKind> random_tasks(std::mt19937& rng) {
  // Package i is only ever drawn for slot i, so no package appears twice in one run and entries
  // keep a fixed relative order.
  const std::vector<std::pair<TaskKind, TaskKind>> packages{
      {host_task(Part::Download, 2), host_task(Part::Install, 2)},
      {host_task(Part::Download, 2, "delta"), host_task(Part::Install, 2, "delta")},
      {module_task(Part::Download, "a"), module_task(Part::Install, "a")},
      {module_task(Part::Download, "b", 3), module_task(Part::Install, "b", 3)},
  };
  std::vector<TaskKind> tasks;
  const std::size_t count = std::uniform_int_distribution<std::size_t>{1, 4}(rng);
  for (std::size_t i = 0; i < count; ++i) {
    // Rolls 0 and 1 give the download or the install alone, and rolls 2 and 3 give both, so about
    // half the packages carry both parts.
    switch (std::uniform_int_distribution<int>{0, 3}(rng)) {
      case 0:
        tasks.push_back(packages[i].first);
        break;
      case 1:
        tasks.push_back(packages[i].second);
        break;
      default:
        tasks.push_back(packages[i].first);
        tasks.push_back(packages[i].second);
    }
  }
  return tasks;
}

State random_state(std::mt19937& rng) {
  // Of 20 rolls, 1 gives Waiting, 1 Failed, 2 Complete and 16 Working, so most answers move a part
  // forward and completion comes late enough to exercise many steps.
  const int roll = std::uniform_int_distribution<int>{0, 19}(rng);
  if (roll == 0) return Waiting;
  if (roll == 1) return Failed;
  if (roll <= 3) return Complete;
  return Working;
}

double random_percent(std::mt19937& rng) {
  // Three rolls in ten give a hostile percent: NaN, +infinity or a negative value down to -50. The
  // rest span 0 to 130, so values above 100 reach the clamping too.
  switch (std::uniform_int_distribution<int>{0, 9}(rng)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity();
    case 2:
      return -std::uniform_real_distribution<double>{0, 50}(rng);
    default:
      return std::uniform_real_distribution<double>{0, 130}(rng);
  }
}

// The word and index of a shown counter ("Installing update 2 of 3…");
// an empty word when no counter is shown.
std::pair<std::string, std::uint64_t> shown_counter(const std::string& text) {
  // Texts such as "Downloading updates…" lack the substring " update " (the plural has no blank
  // after it), so they report no counter.
  const std::size_t update = text.find(" update ");
  if (update == std::string::npos) {
    return {"", 0};
  }
  // For "Installing update 2 of 3…", number points at the 2 and of at " of ", giving the word
  // "Installing" and the index 2.
  const std::size_t number = update + std::string_view{" update "}.size();
  const std::size_t of = text.find(" of ", number);
  EXPECT_NE(of, std::string::npos) << text;
  return {text.substr(0, update), std::stoull(text.substr(number, of - number))};
}

// Last values seen in one run; each new step is compared against them to prove that nothing moves
// backwards.
struct Seen {
  // Keyed by (entry index, is download). A part seen earlier must never lose percent, started or
  // complete.
  std::map<std::pair<std::size_t, bool>, PartProgress> parts;  // (entry, is download)
  std::optional<ProgressPercentages> percentages;
  std::map<std::string, std::uint64_t> counters;
  std::uint64_t download_index = 0;
  std::uint64_t install_index = 0;
};

void check_parts(const ProgressTracker& tracker, Seen& seen) {
  for (std::size_t i = 0; i < tracker.tasks.size(); ++i) {
    for (bool is_download : {true, false}) {
      const auto& part = is_download ? tracker.tasks[i].download : tracker.tasks[i].install;
      if (!part) continue;
      // A part shows 100 exactly when it is complete, so a clamped Working percent tops out at 99.
      EXPECT_EQ(part->percent == 100, part->complete) << "entry " << i;
      EXPECT_GE(part->percent, 0);
      EXPECT_LE(part->percent, 100);
      const auto before = seen.parts.find({i, is_download});
      if (before != seen.parts.end()) {
        EXPECT_GE(part->percent, before->second.percent) << "entry " << i;
        EXPECT_TRUE(part->started || !before->second.started);
        EXPECT_TRUE(part->complete || !before->second.complete);
      }
      seen.parts[{i, is_download}] = *part;
    }
  }
}

// When percentages are absent, only the counter text and the tracker's stored maxima are checked.
void check_summary(const ProgressTracker& tracker, const ProgressSummary& summary, Seen& seen) {
  if (summary.percentages) {
    const ProgressPercentages& p = *summary.percentages;
    // Installing implies downloading, so the install average never exceeds the download average.
    EXPECT_LE(p.install_percent, p.download_percent);
    EXPECT_LE(p.download_percent, 100);
    EXPECT_GE(p.install_percent, 0);
    if (seen.percentages) {
      EXPECT_GE(p.download_percent, seen.percentages->download_percent);
      EXPECT_GE(p.install_percent, seen.percentages->install_percent);
    }
    // A shown 100 means every package has a complete part (download) or a
    // complete install; packages that turn up later can only lower the
    // average, so this holds from the first time 100 is shown.
    bool every_part_complete = true;
    bool every_install_complete = true;
    for (const TrackedTask& task : tracker.tasks) {
      every_part_complete = every_part_complete && ((task.download && task.download->complete) ||
                                                    (task.install && task.install->complete));
      every_install_complete = every_install_complete && task.install && task.install->complete;
    }
    // Only the step to 100 is checked. The shown value holds its maximum afterwards, so an
    // incomplete part that appears later does not pull a shown 100 back down.
    const bool first_download_100 = p.download_percent == 100 &&
                                    (!seen.percentages || seen.percentages->download_percent < 100);
    const bool first_install_100 =
        p.install_percent == 100 && (!seen.percentages || seen.percentages->install_percent < 100);
    EXPECT_TRUE(!first_download_100 || every_part_complete);
    EXPECT_TRUE(!first_install_100 || every_install_complete);
    seen.percentages = p;
  }

  const auto [word, index] = shown_counter(summary.text);
  if (!word.empty()) {
    // Counters are kept per word, so moving from Downloading to Installing may restart at a lower
    // index without failing.
    EXPECT_GE(index, seen.counters[word]) << summary.text;
    EXPECT_LE(index, tracker.tasks.size()) << summary.text;
    seen.counters[word] = index;
  }
  // The tracker's own running maxima are checked as well, whether or not the text shows a counter.
  EXPECT_GE(tracker.max_download_index, seen.download_index);
  EXPECT_GE(tracker.max_install_index, seen.install_index);
  seen.download_index = tracker.max_download_index;
  seen.install_index = tracker.max_install_index;
}

TEST(ProgressTrackerRandom, NothingGoesBackwardsAndNothingShows100Early) {
  // Fixed seeds keep every failure reproducible, and SCOPED_TRACE puts the seed into each failure
  // message.
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng{seed};
    const std::vector<TaskKind> tasks = random_tasks(rng);
    ProgressTracker tracker;
    Seen seen;
    // Odd seeds begin as an update run does, with every task Waiting; even
    // seeds let packages and their parts turn up at any time.
    if (seed % 2 == 1) {
      for (const TaskKind& task : tasks) {
        // Waiting answers create every entry up front, so for odd seeds no package can turn up in
        // the middle of the run.
        update_tracked_task(tracker, task, task_state(Waiting), 0);
      }
    }
    // Zero steps is allowed, so completion is also checked on a tracker holding only Waiting
    // parts, or no parts at all for even seeds.
    const std::size_t steps = std::uniform_int_distribution<std::size_t>{0, 120}(rng);
    for (std::size_t step = 0; step < steps; ++step) {
      // random_tasks always adds at least one task, so tasks.size() - 1 cannot wrap.
      const TaskKind& task =
          tasks[std::uniform_int_distribution<std::size_t>{0, tasks.size() - 1}(rng)];
      update_tracked_task(tracker, task, task_state(random_state(rng)), random_percent(rng));
      check_parts(tracker, seen);
      check_summary(tracker, summarize_progress(tracker), seen);
      // Stops at the first failing step so one broken rule does not flood the log with follow-on
      // failures.
      if (::testing::Test::HasFailure()) return;
    }

    complete_all_tasks(tracker);
    check_parts(tracker, seen);
    const ProgressSummary last = summarize_progress(tracker);
    check_summary(tracker, last, seen);
    EXPECT_EQ(last.phase, ProgressPhase::Done);
    // With no entries there is no average to show, so percentages stay absent even in Done.
    if (tracker.tasks.empty()) {
      EXPECT_FALSE(last.percentages.has_value());
    } else {
      ASSERT_TRUE(last.percentages.has_value());
      EXPECT_EQ(last.percentages->download_percent, 100);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace updater_bootstrap
