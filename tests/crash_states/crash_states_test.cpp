// Power cuts during an install. One run of the built program is recorded
// through fs_recorder.c; from it every crash point gives the trees a power
// cut could leave under a model of the disk (crash_model.hpp). Each tree is
// checked as the cut left it, the program runs on it again, and the result
// must be the tree of a clean run.
//
// UB_CRASH_EXHAUSTIVE=1  every state of every point (slow; by hand)
// UB_CRASH_SAMPLE=N      distinct states run per scenario and model (24; all
//                        when exhaustive; 0 only counts them)
// UB_CRASH_SEED=N        seed of the sample and of the random choices

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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

// One scenario: its kill rig, a recorded run of the program from the
// starting point, and the checks of one crash state of that run.
class RecordedRun {
 public:
  explicit RecordedRun(Scenario scenario) : scenario_(scenario) {}

  // Fails the test (fatally) when the run or its recording is not usable.
  void record() {
    std::string error;
    rig_ = KillRig::create(scenario_, error);
    ASSERT_TRUE(rig_) << error;
    std::vector<std::string> problems;
    std::chrono::steady_clock::duration elapsed{};
    rig_->reference_run(problems, elapsed);
    ASSERT_TRUE(problems.empty()) << joined(problems);

    const fs::path root = rig_->fresh_root();
    previous_ = rig_->previous_tree(root);
    std::map<std::uint64_t, std::size_t> inodes;
    Tree before = scan_tree(root, inodes);
    const auto recorded = rig_->run(root, {{"LD_PRELOAD", UB_FS_RECORDER},
                                           {"UB_RECORD_ROOT", root.string()},
                                           {"UB_RECORD_TRACE", (work_ / "trace").string()},
                                           {"UB_RECORD_DATA", (work_ / "data").string()}});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    ASSERT_EQ(recorded.out, "app-" + rig_->expected_version() + "\n");
    recording_ =
        load_recording(std::move(before), std::move(inodes), work_ / "trace", work_ / "data");
    ASSERT_TRUE(recording_.unsupported.empty()) << joined(recording_.unsupported);
    ASSERT_FALSE(recording_.ops.empty());
    // The recording replayed whole is the tree the run left.
    CrashState whole{recording_.ops.size() - 1, std::vector<bool>(recording_.ops.size(), true), ""};
    std::map<std::uint64_t, std::size_t> ignored;
    ASSERT_EQ(tree_digest(replay(recording_, whole)), tree_digest(scan_tree(root, ignored)));
  }

  const Recording& recording() const { return recording_; }

  // Everything that does not hold for the state, as the cut left it and
  // after the next run; `index` names its directories. Two calls may run at
  // once.
  std::vector<std::string> problems(const CrashState& state, std::size_t index) {
    const std::string suffix = std::to_string(index);
    const fs::path root = work_ / ("state-" + suffix);
    const fs::path copy = work_ / ("check-" + suffix);
    fs::create_directories(root);
    materialize(replay(recording_, state), root);
    std::vector<std::string> found = database_problems(root, work_ / ("db-" + suffix));
    tests::support::copy_tree(root, copy);
    {
      std::lock_guard<std::mutex> guard(check_lock_);
      const auto after_cut = rig_->after_kill_problems(copy, previous_);
      found.insert(found.end(), after_cut.begin(), after_cut.end());
    }
    fs::remove_all(copy);
    const auto outcome = rig_->run(root);
    {
      std::lock_guard<std::mutex> guard(check_lock_);
      const auto after_run = rig_->after_run_problems(root, outcome);
      found.insert(found.end(), after_run.begin(), after_run.end());
    }
    for (const auto& line : database_problems(root, work_ / ("db-" + suffix)))
      found.push_back("after the run: " + line);
    if (found.empty()) {
      fs::remove_all(root);
    } else {
      found.push_back("(the state is kept in " + root.string() + ")");
    }
    return found;
  }

  std::string describe(Model model, const CrashState& state) const {
    return std::string(reliability::scenario_name(scenario_)) + ", " + model_name(model) +
           ", cut after op " + std::to_string(state.point) + " [" +
           recording_.ops[state.point].line + "], " + state.how;
  }

 private:
  Scenario scenario_;
  std::unique_ptr<KillRig> rig_;
  tests::support::TempDir work_;
  reliability::TreeSnapshot previous_;
  Recording recording_;
  // The checks that open the database in this process, one at a time.
  std::mutex check_lock_;
};

class CrashStatesTest : public ::testing::TestWithParam<std::tuple<Scenario, Model>> {};

TEST_P(CrashStatesTest, EveryCrashStateConvergesToTheCleanTree) {
#ifdef UB_SANITIZE_BUILD
  GTEST_SKIP() << "the preloaded recorder cannot come before the sanitizer runtime";
#endif
  const Scenario scenario = std::get<0>(GetParam());
  const Model model = std::get<1>(GetParam());
  const bool exhaustive = env_number("UB_CRASH_EXHAUSTIVE", 0) != 0;
  const std::uint64_t seed = env_number("UB_CRASH_SEED", 20261216);
  const std::size_t sample =
      env_number("UB_CRASH_SAMPLE", exhaustive ? std::numeric_limits<std::size_t>::max() : 24);
  RecordedRun run(scenario);
  ASSERT_NO_FATAL_FAILURE(run.record());
  const Recording& recording = run.recording();

  // Every point's states, each distinct tree once.
  Exploration how;
  how.exhaustive = exhaustive;
  std::mt19937_64 random(seed);
  std::size_t generated = 0;
  std::map<std::string, CrashState> distinct;
  for (std::size_t point = 0; point < recording.ops.size(); ++point) {
    for (CrashState& state : crash_states(recording, model, point, how, random)) {
      ++generated;
      distinct.emplace(tree_digest(replay(recording, state)), std::move(state));
    }
  }
  std::vector<const CrashState*> chosen;
  for (const auto& [digest, state] : distinct) chosen.push_back(&state);
  if (chosen.size() > sample) {
    std::shuffle(chosen.begin(), chosen.end(), random);
    chosen.resize(sample);
  }
  std::sort(chosen.begin(), chosen.end(),
            [](const CrashState* a, const CrashState* b) { return a->point < b->point; });

  // Two states at a time.
  std::mutex report_lock;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> converged{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next++) < chosen.size();) {
      const auto found = run.problems(*chosen[i], i);
      if (found.empty()) {
        ++converged;
        continue;
      }
      std::lock_guard<std::mutex> guard(report_lock);
      ADD_FAILURE() << run.describe(model, *chosen[i]) << ":\n" << joined(found);
    }
  };
  std::thread second(worker);
  worker();
  second.join();

  std::printf(
      "crash states, %s, %s model (seed %llu%s): %zu points, %zu states, %zu distinct trees, "
      "%zu run, %zu converged\n",
      std::string(reliability::scenario_name(scenario)).c_str(), model_name(model),
      static_cast<unsigned long long>(seed), exhaustive ? ", exhaustive" : "", recording.ops.size(),
      generated, distinct.size(), chosen.size(), converged.load());
  RecordProperty("points", static_cast<int>(recording.ops.size()));
  RecordProperty("states", static_cast<int>(generated));
  RecordProperty("distinct", static_cast<int>(distinct.size()));
  RecordProperty("converged", static_cast<int>(converged.load()));
}

// The first op at or after `from` that `matches`; fails the test when none does.
std::size_t find_op(const Recording& recording, std::size_t from,
                    const std::function<bool(const Op&)>& matches) {
  for (std::size_t j = from; j < recording.ops.size(); ++j) {
    if (matches(recording.ops[j])) return j;
  }
  ADD_FAILURE() << "no such op after " << from;
  return recording.ops.size() - 1;
}

// Garbage collection removed app-1.0.0 and then stored the host state
// without it; the root was not fsynced in between, so a cut right after the
// database's fsync could bring the removed tree back with no record to
// collect it by.
TEST(CrashStatesRegressionTest, RemovedVersionStaysRemovedOnceItsRecordIsGone) {
#ifdef UB_SANITIZE_BUILD
  GTEST_SKIP() << "the preloaded recorder cannot come before the sanitizer runtime";
#endif
  RecordedRun run(Scenario::DeltaUpdate);
  ASSERT_NO_FATAL_FAILURE(run.record());
  const Recording& recording = run.recording();
  const auto& root_entries = recording.before.objects[0].entries;
  ASSERT_TRUE(root_entries.contains("installer.db"));
  const std::size_t database = root_entries.at("installer.db");
  const std::size_t removed = find_op(recording, 0, [](const Op& op) {
    return op.kind == OpKind::Rmdir && op.dir == 0 && op.name == "app-1.0.0";
  });
  // The host state is written and the database fsynced; the transaction
  // is over once the journal's zeroed header is fsynced after that.
  const std::size_t written = find_op(recording, removed, [&](const Op& op) {
    return op.kind == OpKind::Fsync && op.object == database;
  });
  const std::size_t committed =
      find_op(recording, written + 1, [](const Op& op) { return op.kind == OpKind::Fsync; });
  std::mt19937_64 random(1);
  // Everything that is not durable there is lost.
  const CrashState state =
      crash_states(recording, Model::Harsh, committed, Exploration{}, random).front();
  const auto found = run.problems(state, 0);
  EXPECT_TRUE(found.empty()) << run.describe(Model::Harsh, state) << ":\n" << joined(found);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashStatesTest,
                         ::testing::Combine(::testing::ValuesIn(reliability::kScenarios),
                                            ::testing::Values(Model::Ordered, Model::Harsh)),
                         [](const auto& info) {
                           return std::string(reliability::scenario_name(std::get<0>(info.param))) +
                                  "_" + model_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tests::crash_states
