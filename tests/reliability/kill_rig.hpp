#pragma once

// One install scenario driven through the built program against the local
// update service: the installed starting point, the served target release,
// and the checks made right after a kill and after the run that follows.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/update_service/local_update_service.hpp"
#include "tests/update_service/served_release.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace tests::reliability {

using support::ChildOutcome;
using support::snapshot_tree;
using support::tree_differences;
using support::TreeSnapshot;
using support::without;

enum class Scenario {
  // An empty root gets 1.0.0 with its module "spell".
  FirstInstall,
  // 1.0.0 with "spell" 4 is installed; 1.1.0 comes as host and module deltas.
  DeltaUpdate,
  // 1.0.0 with "spell" is installed; the release adds the module "dict".
  ModuleAdded,
};

inline constexpr Scenario kScenarios[] = {Scenario::FirstInstall, Scenario::DeltaUpdate,
                                          Scenario::ModuleAdded};

std::string_view scenario_name(Scenario scenario);
// For test names and messages.
void PrintTo(Scenario scenario, std::ostream* out);

// Every kill point of the program, roughly in the order a run reaches them.
inline constexpr std::string_view kKillPoints[] = {
    "prepare_reconciled", "prepare_hosts",   "prepare_modules",   "prepare_recorded",
    "prepare_staged",     "prepare_synced",  "download_midway",   "download_stored",
    "apply_member",       "db_commit",       "publish_renamed",   "marker_removed",
    "gc_marked",          "gc_host_removed", "gc_module_removed", "gc_download_removed",
    "before_vacuum",
};

// What one kill and the run after it came to.
struct KillCase {
  // The process died of SIGKILL; false when it ended on its own.
  bool killed = false;
  // Everything that did not hold, after the kill and after the run.
  std::vector<std::string> problems;
};

class KillRig {
 public:
  // Starts the service and installs the scenario's starting point; nullptr
  // with `error` set when that fails.
  static std::unique_ptr<KillRig> create(Scenario scenario, std::string& error);
  ~KillRig();

  Scenario scenario() const { return scenario_; }
  const std::string& expected_version() const { return expected_version_; }
  tests::update_service::LocalUpdateService& service() { return release_->service(); }

  // A new root holding the starting point.
  std::filesystem::path fresh_root();
  // `--no-gui ROOT mardelle URL`.
  ChildOutcome run(const std::filesystem::path& root,
                   const std::map<std::string, std::string>& env = {},
                   std::optional<std::chrono::microseconds> kill_after = std::nullopt) const;

  // A run without kills from the starting point that records the kill points
  // it reaches, in order, and becomes the reference tree of later checks.
  // Empty with `problems` filled when that run fails its checks.
  std::vector<std::string> reference_run(std::vector<std::string>& problems,
                                         std::chrono::steady_clock::duration& elapsed);

  // Kills a run from the starting point (by `env` or by the clock), checks the
  // root, runs again and checks the result.
  KillCase run_case(const std::map<std::string, std::string>& env,
                    std::optional<std::chrono::microseconds> kill_after = std::nullopt);

  // The tree of the previously installed version as the checks compare it
  // (the directory of a module added in place left out).
  TreeSnapshot previous_tree(const std::filesystem::path& root) const;
  std::vector<std::string> after_kill_problems(const std::filesystem::path& root,
                                               const TreeSnapshot& previous) const;
  std::vector<std::string> after_run_problems(const std::filesystem::path& root,
                                              const ChildOutcome& outcome) const;

 private:
  explicit KillRig(Scenario scenario);
  bool set_up(std::string& error);

  Scenario scenario_;
  tests::support::TempDir work_;
  std::unique_ptr<tests::update_service::ServedRelease> release_;
  updater_client::Manifest served_;
  std::string expected_version_;
  // The module versions the target has, by name.
  std::map<std::string, std::uint32_t> expected_modules_;
  std::optional<std::string> previous_dir_;
  std::optional<std::string> added_module_dir_;
  std::optional<TreeSnapshot> reference_;
  int roots_made_ = 0;
};

// The kill points reached, with how often, in order of first reach.
std::vector<std::pair<std::string, std::size_t>> count_points(
    const std::vector<std::string>& trace);

}  // namespace tests::reliability
