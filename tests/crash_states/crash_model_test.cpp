// The two disk models on small hand-written traces: what each may lose at a
// crash point and what an fsync keeps.

#include "tests/crash_states/crash_model.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tests::crash_states {
namespace {

// A run that creates "a/f" with two writes and renames it to "g"; `syncs`
// are trace lines inserted after the writes.
Recording record(const std::vector<std::string>& syncs) {
  tests::support::TempDir dir;
  std::string trace = "M 10 755 a\nC 11 644 a/f\nW 11 0 3 0\nW 11 3 2 3\n";
  for (const std::string& line : syncs) trace += line + "\n";
  trace += "R a/f g\n";
  tests::support::write_file(dir / "trace", trace);
  tests::support::write_file(dir / "data", "abcde");
  Tree before;
  before.objects.emplace_back();
  before.objects[0].kind = 'd';
  before.objects[0].mode = 0755;
  return load_recording(before, {{1, 0}}, dir / "trace", dir / "data");
}

// What "g" holds in each state at the last point ("-" when it is missing).
std::set<std::string> contents_of_g(const Recording& recording, Model model, bool exhaustive) {
  std::mt19937_64 random(7);
  Exploration how;
  how.exhaustive = exhaustive;
  std::set<std::string> seen;
  for (const CrashState& state :
       crash_states(recording, model, recording.ops.size() - 1, how, random)) {
    const Tree tree = replay(recording, state);
    const auto& root = tree.objects[0].entries;
    const auto found = root.find("g");
    seen.insert(found == root.end() ? "-" : tree.objects[found->second].bytes);
  }
  return seen;
}

TEST(CrashModelTest, OrderedKeepsTheRenameAndAPrefixOfUnsyncedWrites) {
  const Recording recording = record({});
  ASSERT_TRUE(recording.unsupported.empty());
  EXPECT_EQ(contents_of_g(recording, Model::Ordered, true),
            (std::set<std::string>{"", "abc", "abcde"}));
}

TEST(CrashModelTest, OrderedKeepsDataThatItsFileFsyncCovered) {
  const Recording recording = record({"F 11"});
  EXPECT_EQ(contents_of_g(recording, Model::Ordered, true), (std::set<std::string>{"abcde"}));
}

TEST(CrashModelTest, HarshMayLoseTheRenameUntilBothDirectoriesAreFsynced) {
  EXPECT_TRUE(contents_of_g(record({"F 11"}), Model::Harsh, true).contains("-"));
  // The rename comes after these fsyncs, so it stays pending.
  EXPECT_TRUE(contents_of_g(record({"F 11", "F 1", "F 10"}), Model::Harsh, true).contains("-"));
  EXPECT_EQ(contents_of_g(record({"F 11", "Y"}), Model::Harsh, true),
            (std::set<std::string>{"-", "abcde"}));
}

TEST(CrashModelTest, ReplayingEverythingGivesTheTreeOfTheRun) {
  const Recording recording = record({});
  CrashState whole{recording.ops.size() - 1, std::vector<bool>(recording.ops.size(), true), ""};
  const Tree tree = replay(recording, whole);
  tests::support::TempDir dir;
  materialize(tree, dir.path());
  EXPECT_EQ(tests::support::read_file(dir / "g"), "abcde");
  std::map<std::uint64_t, std::size_t> inodes;
  EXPECT_EQ(tree_digest(scan_tree(dir.path(), inodes)), tree_digest(tree));
}

}  // namespace
}  // namespace tests::crash_states
