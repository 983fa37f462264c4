// Power cuts during an install. One run of the built program is recorded
// through fs_recorder.c; from it every crash point gives the trees a power
// cut could leave under a model of the disk (crash_model.hpp). Each tree is
// checked as the cut left it, the program runs on it again, and the result
// must be the tree of a clean run.
//
// UB_CRASH_EXHAUSTIVE=1  every state of every point (slow; by hand)
// UB_CRASH_SAMPLE=N      distinct states run per scenario and model (24)
// UB_CRASH_SEED=N        seed of the sample and of the random choices

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/crash_states/crash_model.hpp"
#include "tests/reliability/kill_rig.hpp"
#include "tests/support/temp_dir.hpp"

namespace tests::crash_states {
namespace {

namespace fs = std::filesystem;
using reliability::KillRig;
using reliability::Scenario;

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "  " + line + "\n";
  return text;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// PRAGMA integrity_check on a copy of the database and its journal, so the
// rollback of a hot journal happens in the copy.
std::vector<std::string> database_problems(const fs::path& root, const fs::path& scratch) {
  if (!fs::exists(root / "installer.db")) return {};
  fs::create_directories(scratch);
  for (const char* name : {"installer.db", "installer.db-journal"}) {
    if (fs::exists(root / name)) fs::copy_file(root / name, scratch / name);
  }
  std::vector<std::string> problems;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((scratch / "installer.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    problems.push_back(std::string("installer.db does not open: ") + sqlite3_errmsg(db));
  } else {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
      problems.push_back(std::string("installer.db: ") + sqlite3_errmsg(db));
    } else {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        if (text == nullptr || std::string(text) != "ok")
          problems.push_back(std::string("installer.db integrity: ") + (text ? text : "?"));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  fs::remove_all(scratch);
  return problems;
}

struct Explored {
  std::size_t points = 0;
  std::size_t generated = 0;
  std::size_t distinct = 0;
  std::size_t run = 0;
  std::size_t converged = 0;
};

class CrashStatesTest : public ::testing::TestWithParam<std::tuple<Scenario, Model>> {};

TEST_P(CrashStatesTest, EveryCrashStateConvergesToTheCleanTree) {
  const auto [scenario, model] = GetParam();
  const bool exhaustive = env_number("UB_CRASH_EXHAUSTIVE", 0) != 0;
  const std::uint64_t seed = env_number("UB_CRASH_SEED", 20261216);
  const std::size_t sample = env_number("UB_CRASH_SAMPLE", 24);

  std::string error;
  auto rig = KillRig::create(scenario, error);
  ASSERT_TRUE(rig) << error;
  std::vector<std::string> problems;
  std::chrono::steady_clock::duration elapsed{};
  rig->reference_run(problems, elapsed);
  ASSERT_TRUE(problems.empty()) << joined(problems);

  // The recorded run.
  tests::support::TempDir work;
  const fs::path root = rig->fresh_root();
  const reliability::TreeSnapshot previous = rig->previous_tree(root);
  std::map<std::uint64_t, std::size_t> inodes;
  Tree before = scan_tree(root, inodes);
  const auto recorded = rig->run(root, {{"LD_PRELOAD", UB_FS_RECORDER},
                                        {"UB_RECORD_ROOT", root.string()},
                                        {"UB_RECORD_TRACE", (work / "trace").string()},
                                        {"UB_RECORD_DATA", (work / "data").string()}});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  ASSERT_EQ(recorded.out, "app-" + rig->expected_version() + "\n");
  const Recording recording =
      load_recording(std::move(before), std::move(inodes), work / "trace", work / "data");
  ASSERT_TRUE(recording.unsupported.empty()) << joined(recording.unsupported);
  ASSERT_FALSE(recording.ops.empty());
  {
    // The recording replayed whole is the tree the run left.
    CrashState whole{recording.ops.size() - 1, std::vector<bool>(recording.ops.size(), true), ""};
    std::map<std::uint64_t, std::size_t> ignored;
    ASSERT_EQ(tree_digest(replay(recording, whole)), tree_digest(scan_tree(root, ignored)));
  }

  // Every point's states, each distinct tree once.
  Exploration how;
  how.exhaustive = exhaustive;
  std::mt19937_64 random(seed);
  Explored counts;
  std::map<std::string, CrashState> distinct;
  for (std::size_t point = 0; point < recording.ops.size(); ++point) {
    ++counts.points;
    for (CrashState& state : crash_states(recording, model, point, how, random)) {
      ++counts.generated;
      distinct.emplace(tree_digest(replay(recording, state)), std::move(state));
    }
  }
  counts.distinct = distinct.size();
  std::vector<const CrashState*> chosen;
  for (const auto& [digest, state] : distinct) chosen.push_back(&state);
  if (!exhaustive && chosen.size() > sample) {
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize(sample);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const CrashState* a, const CrashState* b) { return a->point < b->point; });

  // Two at a time; the checks that open the database in this process one
  // at a time.
  std::mutex check_lock;
  std::mutex report_lock;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> converged{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next++) < chosen.size();) {
      const CrashState& state = *chosen[i];
      const fs::path state_root = work / ("state-" + std::to_string(i));
      const fs::path copy = work / ("check-" + std::to_string(i));
      fs::create_directories(state_root);
      materialize(replay(recording, state), state_root);
      std::vector<std::string> found = database_problems(state_root, work / ("db-" + std::to_string(i)));
      {
        tests::support::copy_tree(state_root, copy);
        std::lock_guard<std::mutex> guard(check_lock);
        const auto after_cut = rig->after_kill_problems(copy, previous);
        found.insert(found.end(), after_cut.begin(), after_cut.end());
      }
      fs::remove_all(copy);
      const auto outcome = rig->run(state_root);
      {
        std::lock_guard<std::mutex> guard(check_lock);
        const auto after_run = rig->after_run_problems(state_root, outcome);
        found.insert(found.end(), after_run.begin(), after_run.end());
      }
      for (const auto& line :
           database_problems(state_root, work / ("db-" + std::to_string(i)))) {
        found.push_back("after the run: " + line);
      }
      if (found.empty()) {
        ++converged;
        fs::remove_all(state_root);
        continue;
      }
      std::lock_guard<std::mutex> guard(report_lock);
      ADD_FAILURE() << reliability::scenario_name(scenario) << ", " << model_name(model)
                    << ", cut after op " << state.point << " [" << recording.ops[state.point].line
                    << "], " << state.how << " (kept in " << state_root << "):\n"
                    << joined(found);
    }
  };
  std::thread second(worker);
  worker();
  second.join();
  counts.run = chosen.size();
  counts.converged = converged;

  std::printf(
      "crash states, %s, %s model (seed %llu%s): %zu points, %zu states, %zu distinct trees, "
      "%zu run, %zu converged\n",
      std::string(reliability::scenario_name(scenario)).c_str(), model_name(model),
      static_cast<unsigned long long>(seed), exhaustive ? ", exhaustive" : "", counts.points,
      counts.generated, counts.distinct, counts.run, counts.converged);
  RecordProperty("points", static_cast<int>(counts.points));
  RecordProperty("states", static_cast<int>(counts.generated));
  RecordProperty("distinct", static_cast<int>(counts.distinct));
  RecordProperty("converged", static_cast<int>(counts.converged));
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CrashStatesTest,
    ::testing::Combine(::testing::ValuesIn(reliability::kScenarios),
                       ::testing::Values(Model::Ordered, Model::Harsh)),
    [](const auto& info) {
      return std::string(reliability::scenario_name(std::get<0>(info.param))) + "_" +
             model_name(std::get<1>(info.param));
    });

}  // namespace
}  // namespace tests::crash_states
