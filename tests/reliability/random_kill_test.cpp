// A seeded, bounded loop of kills at random moments: at the N-th kill point
// reached, or by the clock partway through a run. UB_KILL_SEED replaces the
// seed and UB_KILL_ITERATIONS the count, for longer runs by hand; each failure
// names the seed and the iteration.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/reliability/kill_rig.hpp"

namespace tests::reliability {
namespace {

// The default number of random kills per test run; UB_KILL_ITERATIONS replaces it.
constexpr int kIterations = 20;
constexpr std::uint32_t kDefaultSeed = 20261216;

// One rig per scenario, with the number of kill points its reference run reached and how long that
// run took; the random choices below stay within these two bounds.
struct Prepared {
  std::unique_ptr<KillRig> rig;
  std::size_t points = 0;
  std::chrono::microseconds duration{};
};

TEST(RandomKillTest, KillsAtRandomMomentsLeaveRootsThatTheNextRunFinishes) {
  std::uint32_t seed = kDefaultSeed;
  // strtoul and atoi give 0 for text that is not a number, so a bad UB_KILL_SEED becomes seed 0
  // and a bad UB_KILL_ITERATIONS runs no iterations.
  if (const char* text = std::getenv("UB_KILL_SEED"))
    seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  int iterations = kIterations;
  if (const char* text = std::getenv("UB_KILL_ITERATIONS")) iterations = std::atoi(text);
  RecordProperty("seed", std::to_string(seed));

  std::vector<Prepared> prepared;
  for (const Scenario scenario : kScenarios) {
    std::string error;
    auto rig = KillRig::create(scenario, error);
    ASSERT_TRUE(rig) << error;
    std::vector<std::string> problems;
    std::chrono::steady_clock::duration elapsed{};
    const auto trace = rig->reference_run(problems, elapsed);
    // gtest evaluates the streamed message only when the assertion fails, so front() is read only
    // when problems is non-empty.
    ASSERT_TRUE(problems.empty()) << problems.front();
    ASSERT_FALSE(trace.empty());
    prepared.push_back({std::move(rig), trace.size(),
                        std::chrono::duration_cast<std::chrono::microseconds>(elapsed)});
  }

  // With the same standard library, one seed replays the same scenarios, kill kinds and kill
  // moments, so a reported seed reproduces a failure.
  std::mt19937 random(seed);
  int killed = 0;
  for (int i = 0; i < iterations; ++i) {
    Prepared& chosen = prepared[random() % prepared.size()];
    std::string how;
    KillCase result;
    // Each iteration picks, with equal odds, a kill by kill-point count or a kill by the clock.
    if (random() % 2 == 0) {
      // The range 1..points is inclusive, so with 17 points reached n is one of 1 to 17, always a
      // point the reference run actually reached.
      const auto n = std::uniform_int_distribution<std::size_t>(1, chosen.points)(random);
      how = "at kill point " + std::to_string(n) + " of " + std::to_string(chosen.points);
      result = chosen.rig->run_case({{"UB_KILL_AFTER", std::to_string(n)}});
    } else {
      // The moment is 0 up to the reference run's duration; max with 1 keeps the range valid when
      // that duration rounds down to 0 us. A late moment can let the run finish before the kill.
      const auto us = std::uniform_int_distribution<std::int64_t>(
          0, std::max<std::int64_t>(chosen.duration.count(), 1))(random);
      how = "after " + std::to_string(us) + " us";
      result = chosen.rig->run_case({}, std::chrono::microseconds(us));
    }
    // Only runs that really died of SIGKILL are counted, because a clock kill can come after the
    // run has already ended.
    if (result.killed) ++killed;
    std::string text;
    for (const auto& line : result.problems) text += line + "\n";
    EXPECT_TRUE(result.problems.empty())
        << "seed " << seed << ", iteration " << i << ", " << scenario_name(chosen.rig->scenario())
        << ", killed " << how << ":\n"
        << text;
  }
  std::printf("random kills, seed %u: %d of %d runs killed\n", seed, killed, iterations);
}

}  // namespace
}  // namespace tests::reliability
