// The downloads of one update run: five packages wanted, at most four
// answers open at once, the fifth requested only after one of the first
// four has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/package_description.hpp"
#include "updater_client/tests/run_test_support.hpp"

namespace updater_client::run_test {
namespace {

using tests::support::PackageDescription;
using tests::update_service::Fault;

const HostVersionTriple kVersion{2, 0, 0};
const std::vector<std::string> kModules = {"a", "b", "c", "d"};

std::string package_of(const std::string& file, unsigned seed) {
  std::mt19937 random(seed);
  std::string body(4000, '\0');
  for (char& c : body) c = static_cast<char>(random());
  return PackageDescription().add_new(file, body).plain_package();
}

class RunDownloadsTest : public RunTest {};

TEST_F(RunDownloadsTest, FiveDownloadsWithAtMostFourOpen) {
  Manifest manifest;
  manifest.host_updates.full = host_package(kVersion, "host.pkg", package_of("bin/app", 1));
  unsigned seed = 2;
  for (const auto& name : kModules) {
    ModuleUpdates updates;
    updates.full = module_package(kVersion, 1, name + ".pkg", package_of(name + ".dat", seed++));
    manifest.host_updates.modules[name] = updates;
    manifest.host_updates.required_modules.push_back(name);
  }
  manifest.metadata_version = 1;
  serve(manifest);
  // Every body stops after its first bytes until the gate opens.
  for (const auto& file : {"host.pkg", "a.pkg", "b.pkg", "c.pkg", "d.pkg"})
    service_->set_fault(package_url_path(file), Fault{.gate = "held", .gate_after = 64});

  std::vector<UpdaterResponse> answers;
  std::thread runner([&] { answers = update(); });
  const bool four_held = service_->wait_at_gate("held", 4);
  // Time for a fifth request that must not come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t open_while_held = service_->open_answers();
  const std::size_t fifth_requests = requests_for("d.pkg");
  const std::size_t first_requests = requests_for("host.pkg") + requests_for("a.pkg") +
                                     requests_for("b.pkg") + requests_for("c.pkg");
  service_->open_gate("held");
  runner.join();

  EXPECT_TRUE(four_held);
  EXPECT_EQ(open_while_held, 4u);
  // The downloads begin in plan order: the host, then the modules by name.
  EXPECT_EQ(first_requests, 4u);
  EXPECT_EQ(fifth_requests, 0u);
  EXPECT_EQ(service_->max_open_answers(), 4u);
  for (const auto& file : {"host.pkg", "a.pkg", "b.pkg", "c.pkg", "d.pkg"})
    EXPECT_EQ(requests_for(file), 1u) << file;

  ASSERT_FALSE(answers.empty());
  ASSERT_EQ(describe(answers.back()), "manifest")
      << ::testing::PrintToString(describe_all(answers));
  const auto texts = describe_all(answers);
  const std::vector<std::string> waiting(texts.begin(), texts.begin() + 10);
  EXPECT_EQ(waiting, (std::vector<std::string>{
                         "wait dl:host", "wait dl:a", "wait dl:b", "wait dl:c", "wait dl:d",
                         "wait in:host", "wait in:a", "wait in:b", "wait in:c", "wait in:d"}));
  const auto hosts = stored_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].install_state, InstallState::Installed);
  ASSERT_EQ(hosts[0].modules.size(), 4u);
  for (const Module& module : hosts[0].modules)
    EXPECT_EQ(module.install_state, InstallState::Installed) << module.module_version.module.name;
}

}  // namespace
}  // namespace updater_client::run_test
