/*
 * Checks how report_apply_progress turns an apply fraction into the percentages a
 * TaskProgressReporter sends, and how SharedApplyProgress serialises those reports across threads.
 * Each test wraps a reporter whose callback stores every response in a Recorder, reads the sent
 * percentages back with recorded_percents, then checks the stored last_percent and last_fraction.
 */
#include "delta_update/src/apply/apply_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "delta_update/tests/apply/apply_test_support.hpp"

namespace delta_update {
namespace {

using apply_test::recorded_percents;
using apply_test::Recorder;
using apply_test::recording_reporter;

struct Case {
  const char* name;
  double last_fraction;
  std::uint32_t last_percent;
  double fraction;
  std::optional<double> sent;  // the percentage sent, if any
  double fraction_after;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ReportApplyProgress, TurnsFractionsIntoRisingPercentages) {
  // Expected percentages fit 10 plus the floor of 89 times the fraction, capped at 99, and sent
  // only when above last_percent: 0.5 gives 10 + 44.5, so 54. A fraction is stored only when above
  // last_fraction, so NaN, equal, smaller and negative ones leave it as it was, while one that
  // fails to raise the percentage is still stored.
  const Case cases[] = {
      {"half", 0.0, 10, 0.5, 54.0, 0.5},
      {"whole", 0.5, 54, 1.0, 99.0, 1.0},
      {"beyond one is capped", 0.0, 10, 2.5, 99.0, 2.5},
      {"infinity is capped", 0.0, 10, kInf, 99.0, kInf},
      {"NaN is never greater", 0.25, 32, kNaN, std::nullopt, 0.25},
      {"equal fraction", 0.25, 10, 0.25, std::nullopt, 0.25},
      {"smaller fraction", 0.5, 10, 0.4, std::nullopt, 0.5},
      {"negative fraction", 0.0, 0, -0.5, std::nullopt, 0.0},
      {"same whole percentage is stored, not sent", 0.0, 10, 0.01, std::nullopt, 0.01},
      {"below the last percentage", 0.0, 50, 0.45, std::nullopt, 0.45},
      {"equal to the last percentage", 0.0, 50, 40.0 / 89.0 + 1e-9, std::nullopt,
       40.0 / 89.0 + 1e-9},
      {"just above the last percentage", 0.0, 50, 41.0 / 89.0 + 1e-9, 51.0, 41.0 / 89.0 + 1e-9},
      {"floor, not rounding", 0.0, 10, 0.999, 98.0, 0.999},
      {"a fresh reporter gets 10", 0.0, 0, 0.001, 10.0, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    ApplyProgress progress{recording_reporter(recorder, c.last_percent), c.last_fraction, 1.0, 0};
    report_apply_progress(progress, c.fraction);
    const auto sent = recorded_percents(*recorder);
    if (c.sent) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], *c.sent);
      EXPECT_EQ(progress.reporter.last_percent, static_cast<std::uint32_t>(*c.sent));
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(progress.reporter.last_percent, c.last_percent);
    }
    if (std::isnan(c.fraction_after)) {
      EXPECT_TRUE(std::isnan(progress.last_fraction));
    } else {
      EXPECT_EQ(progress.last_fraction, c.fraction_after);
    }
  }
}

TEST(ReportApplyProgress, SharedProgressReportsUnderItsMutex) {
  auto recorder = std::make_shared<Recorder>();
  SharedApplyProgress shared(ApplyProgress{recording_reporter(recorder), 0.0, 0.0, 0});
  // 0.1, 0.2 and 0.3 give 10 + 8.9, 10 + 17.8 and 10 + 26.7, so 18, 27 and 36; the repeated 0.2
  // and the smaller 0.15 send nothing.
  for (double f : {0.1, 0.2, 0.2, 0.15, 0.3}) shared.report(f);
  EXPECT_EQ(recorded_percents(*recorder), (std::vector<double>{18.0, 27.0, 36.0}));
  shared.with([](ApplyProgress& p) { EXPECT_EQ(p.reporter.last_percent, 36u); });
}

// As the package reader and the deferred pass's workers do: several threads
// report at once. The callback is never entered twice at a time, and what
// it is given still rises strictly, up to 99.
TEST(ReportApplyProgress, SharedProgressSerialisesReportsFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kSteps = 400;
  auto recorder = std::make_shared<Recorder>();
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  TaskProgressReporter reporter = recording_reporter(recorder);
  // Counts the calls inside the callback at once; a second entry sets overlapped, and the yields
  // hold each call inside long enough for unserialised reports to collide.
  reporter.respond = [recorder, inside, overlapped](updater_client::request_id id,
                                                    updater_client::UpdaterResponse response) {
    if (inside->fetch_add(1) != 0) overlapped->store(true);
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    recorder->record(id, std::move(response));
    inside->fetch_sub(1);
  };
  SharedApplyProgress shared(ApplyProgress{std::move(reporter), 0.0, 0.0, 0});

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared, t] {
      // Thread t reports steps t, t + 4, t + 8 and so on, so the four threads together cover each
      // fraction from 1/400 to 1 exactly once.
      for (int k = t; k < kSteps; k += kThreads) shared.report((k + 1) / double(kSteps));
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(overlapped->load());
  const std::vector<double> percents = recorded_percents(*recorder);
  ASSERT_FALSE(percents.empty());
  // Finding no neighbour pair whose first value is greater or equal means each sent percentage is
  // strictly above the one before.
  EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<>()) ==
              percents.end());
  EXPECT_EQ(percents.back(), 99.0);
  shared.with([](ApplyProgress& p) {
    EXPECT_EQ(p.reporter.last_percent, 99u);
    EXPECT_EQ(p.last_fraction, 1.0);
  });
}

}  // namespace
}  // namespace delta_update
