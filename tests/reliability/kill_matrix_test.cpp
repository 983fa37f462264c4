// Every kill point in every scenario: the program is killed there, the root
// is checked, the program runs again and must finish the install.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/reliability/kill_rig.hpp"

namespace tests::reliability {
namespace {

// Each line gets its own newline, for failure messages.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Which reaches of a point are killed: all of up to three, else the first,
// one in the middle and the last.
std::vector<std::size_t> chosen_reaches(std::size_t reached) {
  // Reaches are counted from 1. With 10 reaches the result is 1, 6 and 10; with 4 it is 1, 3 and
  // 4. With 0 it is empty, and the point is not tried.
  if (reached <= 3) {
    std::vector<std::size_t> all;
    for (std::size_t i = 1; i <= reached; ++i) all.push_back(i);
    return all;
  }
  return {1, reached / 2 + 1, reached};
}

// The tallies for one kill point, printed in the summary.
struct MatrixRow {
  std::string point;
  std::size_t reached = 0;
  std::size_t tried = 0;
  std::size_t killed = 0;
  std::size_t survived = 0;
};

class KillMatrixTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(KillMatrixTest, EveryPointLeavesARootThatTheNextRunFinishes) {
  std::string error;
  auto rig = KillRig::create(GetParam(), error);
  ASSERT_TRUE(rig) << error;
  std::vector<std::string> problems;
  std::chrono::steady_clock::duration elapsed{};
  // The unkilled reference run must itself pass; its trace gives how often each point was reached.
  const auto trace = rig->reference_run(problems, elapsed);
  ASSERT_TRUE(problems.empty()) << joined(problems);
  const auto counts = count_points(trace);
  // A point that is traced but not listed fails the test, so that every point the program reaches
  // gets killed.
  for (const auto& [name, reached] : counts) {
    EXPECT_TRUE(std::find(std::begin(kKillPoints), std::end(kKillPoints), name) !=
                std::end(kKillPoints))
        << "a kill point the test does not know: " << name;
  }

  std::vector<MatrixRow> rows;
  for (const std::string_view point : kKillPoints) {
    MatrixRow row{std::string(point)};
    const auto found = std::find_if(counts.begin(), counts.end(),
                                    [&](const auto& item) { return item.first == point; });
    if (found != counts.end()) row.reached = found->second;
    for (const std::size_t reach : chosen_reaches(row.reached)) {
      const std::string at = row.point + ":" + std::to_string(reach);
      // UB_KILL_AT names the point and which of its reaches, for example reach 3 of a point.
      const KillCase result = rig->run_case({{"UB_KILL_AT", at}});
      ++row.tried;
      if (result.killed) ++row.killed;
      // A case survives whenever it shows no problems, whether or not it was actually killed
      // there.
      if (result.problems.empty()) {
        ++row.survived;
      } else {
        ADD_FAILURE() << scenario_name(GetParam()) << ", killed at " << at << ":\n"
                      << joined(result.problems);
      }
    }
    rows.push_back(row);
  }

  std::size_t points_reached = 0;
  std::size_t cases = 0;
  std::size_t survived = 0;
  std::printf("kill matrix, %s (reference run %lld ms):\n",
              std::string(scenario_name(GetParam())).c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  for (const MatrixRow& row : rows) {
    // A point never reached counts neither as a case nor as a point reached.
    if (row.reached == 0) {
      std::printf("  %-20s not reached, skipped\n", row.point.c_str());
      continue;
    }
    ++points_reached;
    cases += row.tried;
    survived += row.survived;
    std::printf("  %-20s reached %3zu, killed %zu of %zu, survived %zu\n", row.point.c_str(),
                row.reached, row.killed, row.tried, row.survived);
  }
  std::printf("  %zu of %zu points reached, %zu of %zu kills survived\n", points_reached,
              rows.size(), survived, cases);
  RecordProperty("points_reached", static_cast<int>(points_reached));
  RecordProperty("kills_survived", static_cast<int>(survived));
  // With no point reached the matrix would test nothing.
  EXPECT_GT(points_reached, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KillMatrixTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(scenario_name(info.param)); });

}  // namespace
}  // namespace tests::reliability
