// The whole pass: which entries it takes, running them on the worker pool,
// stopping at the first failure, and the progress it reports.

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "delta_update/tests/apply/deferred_fixture.hpp"

namespace delta_update::testing {
namespace {

using tests::support::read_file;

// Hang guard for the hand-offs below; never reached when the pass works.
constexpr std::chrono::seconds kHandOffGuard{60};

// Lets a failing item go on only once `expected` items are failing, so that
// they all fail at the same moment.
class FailingTogether final : public DeferredProgress {
 public:
  explicit FailingTogether(int expected) : expected_(expected) {}
  void item_succeeded(std::uint64_t) override {}
  // Each failing item bumps the count and wakes the others, then waits until `expected_` items
  // have arrived or the guard runs out. With an expected count of 2 and only one item ever
  // failing, this call returns after 60 seconds with met false instead of hanging the test.
  void item_failing() override {
    std::unique_lock lock(mutex_);
    ++failing_;
    changed_.notify_all();
    // Every caller writes met, so it ends as whatever the last caller to return saw.
    met = changed_.wait_for(lock, kHandOffGuard, [this] { return failing_ >= expected_; });
  }

  bool met = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int expected_;
  int failing_ = 0;
};

// Tests fill `manifest`, collect its deferred entries and hand them with `progress` to
// apply_deferred_entries, then check the new tree and the fake patcher's log.
class DeferredPassTest : public DeferredTest {
 protected:
  // `existing_count` Existing files e0.. and `zucchini_count` Zucchini files
  // z0.., each with its old file and staged patch in place.
  void add_items(int existing_count, int zucchini_count) {
    for (int i = 0; i < existing_count; ++i) {
      // i % 3 spreads the Existing files over dir0, dir1 and dir2, so e0, e3 and e6 share dir0.
      // Each entry's hash is taken from the contents just written, so its check passes.
      const std::string key = "dir" + std::to_string(i % 3) + "/e" + std::to_string(i);
      const std::string contents = "existing " + std::to_string(i);
      put_old(key, contents);
      manifest.files[key] = existing(contents);
    }
    for (int i = 0; i < zucchini_count; ++i) {
      const std::string key = "z" + std::to_string(i);
      const std::string contents = "old " + std::to_string(i);
      put_old(key, contents);
      stage_patch(key, "append !\n");
      // The manifest expects the old contents with '!' appended, the same result expect_all_done
      // compares against.
      manifest.files[key] = zucchini(contents, contents + "!");
    }
  }

  // The list sorted by key, so that positions in it are known.
  DeferredList sorted_list() const {
    DeferredList list = collect_deferred_entries(manifest);
    // Sorting by path fixes which item comes first: with add_items(8, 0) the order starts dir0/e0,
    // dir0/e3, dir0/e6, dir1/e1, so list[0] is dir0/e0.
    std::sort(list.begin(), list.end(),
              [](const DeferredEntry& a, const DeferredEntry& b) { return *a.path < *b.path; });
    return list;
  }

  void expect_all_done() const {
    for (const auto& [key, entry] : manifest.files) {
      SCOPED_TRACE(key);
      // Zucchini results must be the old file plus '!' with their staged patch removed; Existing
      // files must come through byte for byte.
      if (entry.is<ManifestEntry::Zucchini>()) {
        EXPECT_EQ(read_file(new_dir / key), read_file(old_dir / key) + "!");
        EXPECT_FALSE(fs::exists(staged(key)));
      } else {
        EXPECT_EQ(read_file(new_dir / key), read_file(old_dir / key));
      }
    }
  }

  Manifest manifest;
  RecordingProgress progress;
};

TEST_F(DeferredPassTest, CollectsExactlyTheExistingAndZucchiniEntries) {
  manifest.files["gone"] = {ManifestEntry::Deleted{}};
  manifest.files["new"] = {ManifestEntry::New{hash_of("n")}};
  manifest.files["same"] = existing("s");
  manifest.files["patched"] = zucchini("a", "b");
  manifest.files["diffed"] = {ManifestEntry::Bsdiff{ManifestPatch{}}};
  manifest.files["link"] = {ManifestEntry::Link{"target"}};

  const DeferredList list = collect_deferred_entries(manifest);

  std::map<std::string, const ManifestEntry*> got;
  // Keeping the entry pointer lets the comparison below check that each item points at the
  // manifest's own entry, not at a copy.
  for (const DeferredEntry& item : list) got[*item.path] = item.entry;
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(got,
            (std::map<std::string, const ManifestEntry*>{
                {"same", &manifest.files.at("same")}, {"patched", &manifest.files.at("patched")}}));
}

TEST_F(DeferredPassTest, EmptyListSucceedsWithoutProgress) {
  ASSERT_TRUE(apply_deferred_entries({}, context(), progress));
  EXPECT_TRUE(progress.counts.empty());
}

TEST_F(DeferredPassTest, ManyItemsOnThePoolAllFinish) {
  add_items(12, 6);
  const DeferredList list = collect_deferred_entries(manifest);

  auto result = apply_deferred_entries(list, context(), progress);

  ASSERT_TRUE(result) << result.error().debug();
  expect_all_done();
  // Every one of the 18 items reports the full count 18, not its own position.
  EXPECT_EQ(progress.counts, std::vector<std::uint64_t>(18, 18));
  // Only the six Zucchini items run the patcher, one log line each.
  EXPECT_EQ(patcher_runs().size(), 6u);
  // RecordingProgress counts 18 successes against 18 items, so the last fraction is
  // deferred_fraction(0.8, 18, 18), which must be exactly 1.0.
  EXPECT_EQ(progress.fractions.back(), 1.0);
}

TEST_F(DeferredPassTest, ProgressOfFourItemsShowsTheTaskPercentages) {
  add_items(2, 2);
  const DeferredList list = collect_deferred_entries(manifest);

  ASSERT_TRUE(apply_deferred_entries(list, context(), progress));

  EXPECT_EQ(progress.counts, (std::vector<std::uint64_t>{4, 4, 4, 4}));
  std::vector<unsigned> percents;
  for (double f : progress.fractions) percents.push_back(percent_of(f));
  // These are what percent_of gives for 0.85, 0.9, 0.95 and 1.0. For example, 10 + floor(89 ×
  // 0.95) = 10 + 84 = 94, and 1.0 gives 10 + 89 = 99.
  EXPECT_EQ(percents, (std::vector<unsigned>{85, 90, 94, 99}));
}

TEST_F(DeferredPassTest, FractionIsCappedAtOne) {
  EXPECT_EQ(deferred_fraction(0.8, 0, 4), 0.8);
  EXPECT_EQ(deferred_fraction(0.8, 4, 4), 1.0);
  EXPECT_EQ(deferred_fraction(0.8, 5, 4), 1.0);
}

TEST_F(DeferredPassTest, OneItemRunsOnTheCallingThread) {
  add_items(0, 1);
  const DeferredList list = collect_deferred_entries(manifest);

  ASSERT_TRUE(apply_deferred_entries(list, context(), progress));

  ASSERT_EQ(progress.threads.size(), 1u);
  EXPECT_EQ(progress.threads[0], std::this_thread::get_id());
}

TEST_F(DeferredPassTest, ArenaOfOneThreadFinishesOnTheCallingThread) {
  add_items(5, 4);
  const DeferredList list = collect_deferred_entries(manifest);
  // In an arena of one thread, all nine items, and so every hook call, run on the test's own
  // thread, and the pass must still finish.
  tbb::task_arena arena(1);
  support::Result<void, DeltaError> result;

  arena.execute([&] { result = apply_deferred_entries(list, context(), progress); });

  ASSERT_TRUE(result) << result.error().debug();
  expect_all_done();
  ASSERT_EQ(progress.threads.size(), 9u);
  EXPECT_EQ(std::set(progress.threads.begin(), progress.threads.end()),
            std::set{std::this_thread::get_id()});
}

TEST_F(DeferredPassTest, GlobalLimitOfOneThreadFinishes) {
  add_items(5, 4);
  const DeferredList list = collect_deferred_entries(manifest);
  // The cap holds while `limit` lives, limiting the pool to one thread for the whole pass.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);

  auto result = apply_deferred_entries(list, context(), progress);

  ASSERT_TRUE(result) << result.error().debug();
  expect_all_done();
  EXPECT_EQ(progress.counts.size(), 9u);
}

TEST_F(DeferredPassTest, EarlyFailureSkipsTheRestOnOneThread) {
  add_items(8, 0);
  DeferredList list = sorted_list();
  // The first item's old file no longer matches its hash.
  tests::support::write_file(old_dir / *list[0].path, "changed");
  // One thread runs the sorted list in order, so the broken first item fails before any other
  // starts and no new file is written.
  tbb::task_arena arena(1);
  support::Result<void, DeltaError> result;

  arena.execute([&] { result = apply_deferred_entries(list, context(), progress); });

  ASSERT_FALSE(result);
  // Applying the first item alone again gives the error the pass must have returned, since its old
  // file is still changed.
  EXPECT_EQ(result.error(), apply_deferred_entry(list[0], context()).error());
  EXPECT_TRUE(progress.counts.empty());
  for (const DeferredEntry& item : list)
    EXPECT_FALSE(fs::exists(new_dir / *item.path)) << *item.path;
}

TEST_F(DeferredPassTest, FailingItemsErrorIsTheResultOnThePool) {
  add_items(10, 6);
  DeferredList list = sorted_list();
  // z1 has no staged patch: its patcher run fails.
  fs::remove(staged("z1"));

  // On the pool the order is not fixed, so the test only asks for z1's error and that the outputs
  // match the successes.
  auto result = apply_deferred_entries(list, context(), progress);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DeltaError::patch_failed((old_dir / "z1").string()));
  // Whatever else ran finished whole; z1 left nothing behind.
  std::size_t finished = 0;
  for (const DeferredEntry& item : list) finished += fs::exists(new_dir / *item.path) ? 1 : 0;
  // Each file in the new tree must have a matching success call, so no failed or skipped item left
  // an output.
  EXPECT_EQ(finished, progress.counts.size());
  EXPECT_FALSE(fs::exists(new_dir / "z1"));
}

TEST_F(DeferredPassTest, BothHalvesFailingAtOnceGiveTheFirstHalfsError) {
  // a's old file no longer matches its hash and b has no staged patch, so both items fail, each
  // with a different PatchFailed error.
  put_old("a", "a now");
  manifest.files["a"] = existing("a as it was");
  put_old("b", "b");
  manifest.files["b"] = zucchini("b", "b!");  // no staged patch: the patcher fails
  DeferredList list = sorted_list();
  ASSERT_EQ(*list[0].path, "a");
  // Two threads let both items be in flight; with one thread, the first failing item would wait
  // out the guard alone.
  tbb::task_arena arena(2);
  FailingTogether together(2);
  support::Result<void, DeltaError> result;

  arena.execute([&] { result = apply_deferred_entries(list, context(), together); });

  ASSERT_TRUE(together.met) << "the two items did not fail at the same moment";
  ASSERT_FALSE(result);
  // Though both items failed at once, the result is the error of a, the first item in the list,
  // not b's patcher failure.
  EXPECT_EQ(result.error(), apply_deferred_entry(list[0], context()).error());
  EXPECT_TRUE(result.error().is<DeltaError::PatchFailed>());
  EXPECT_NE(result.error(), DeltaError::patch_failed((old_dir / "b").string()));
}

TEST_F(DeferredPassTest, FirstFailureInTheListWinsOnOneThread) {
  add_items(0, 6);
  DeferredList list = sorted_list();
  // z4 has no patch and z1's staged command is exit 9, so in list order z1 is the first to fail.
  fs::remove(staged("z4"));
  tests::support::write_file(staged("z1"), "exit 9\n");
  tbb::task_arena arena(1);
  support::Result<void, DeltaError> result;

  arena.execute([&] { result = apply_deferred_entries(list, context(), progress); });

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), DeltaError::patch_failed((old_dir / "z1").string()));
  // z0 ran before the failure; nothing after z1 started.
  EXPECT_EQ(progress.counts.size(), 1u);
  EXPECT_EQ(patcher_runs().size(), 2u);
}

}  // namespace
}  // namespace delta_update::testing
