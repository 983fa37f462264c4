// Two programs on one root at once: the state database serialises their
// operations, so both succeed and the second finds the install done.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/kill_rig.hpp"

namespace tests::reliability {
namespace {

std::size_t package_requests(tests::update_service::LocalUpdateService& service) {
  std::size_t count = 0;
  for (const auto& request : service.requests()) {
    if (request.path.starts_with("/packages/")) ++count;
  }
  return count;
}

class TwoProcessesTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(TwoProcessesTest, BothSucceedOneAfterTheOther) {
  std::string error;
  auto rig = KillRig::create(GetParam(), error);
  ASSERT_TRUE(rig) << error;
  rig->service().clear_requests();
  std::vector<std::string> problems;
  std::chrono::steady_clock::duration elapsed{};
  rig->reference_run(problems, elapsed);
  ASSERT_TRUE(problems.empty()) << problems.front();
  const std::size_t downloads = package_requests(rig->service());
  ASSERT_GT(downloads, 0u);
  rig->service().clear_requests();

  const auto root = rig->fresh_root();
  ChildOutcome outcomes[2];
  {
    // Both are read at once: a child blocked on a full pipe could hold the
    // database that the other waits for.
    std::vector<std::thread> waiters;
    for (ChildOutcome& outcome : outcomes)
      waiters.emplace_back([&rig, &root, &outcome] { outcome = rig->run(root); });
    for (auto& waiter : waiters) waiter.join();
  }
  for (const ChildOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "app-" + rig->expected_version() + "\n");
    for (const auto& problem : rig->after_run_problems(root, outcome)) ADD_FAILURE() << problem;
  }
  // The second install run found the first one's install and downloaded nothing.
  EXPECT_EQ(package_requests(rig->service()), downloads);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TwoProcessesTest,
                         ::testing::Values(Scenario::FirstInstall, Scenario::DeltaUpdate),
                         [](const auto& info) { return std::string(scenario_name(info.param)); });

}  // namespace
}  // namespace tests::reliability
