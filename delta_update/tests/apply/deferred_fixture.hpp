#pragma once

// Old and new trees in a temporary directory, manifest entries made from
// file contents, the Zucchini stand-in with its argument log, and a progress
// hook that records what it is told.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delta_update/src/apply/deferred.hpp"
#include "support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update::testing {

namespace fs = std::filesystem;

// Counts under its own lock, as the real hook does, and keeps every call.
class RecordingProgress final : public DeferredProgress {
 public:
  void item_succeeded(std::uint64_t item_count) override {
    std::lock_guard lock(mutex_);
    ++done_;
    counts.push_back(item_count);
    fractions.push_back(deferred_fraction(0.8, done_, item_count));
    threads.push_back(std::this_thread::get_id());
  }

  std::vector<std::uint64_t> counts;
  std::vector<double> fractions;
  std::vector<std::thread::id> threads;

 private:
  std::mutex mutex_;
  std::uint64_t done_ = 0;
};

class DeferredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(old_dir);
    fs::create_directories(new_dir);
    ::setenv("FAKE_ZUCCHINI_LOG", log_path.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("FAKE_ZUCCHINI_LOG"); }

  DeferredContext context() const { return {old_dir, new_dir, fs::path(FAKE_ZUCCHINI)}; }

  static FileHash hash_of(std::string_view bytes) {
    return FileHash::sha256(support::sha256_hex(bytes));
  }
  static ManifestEntry existing(std::string_view contents) {
    return {ManifestEntry::Existing{hash_of(contents)}};
  }
  // A Zucchini entry whose result is `result`.
  static ManifestEntry zucchini(std::string_view old_contents, std::string_view result) {
    return {ManifestEntry::Zucchini{
        ManifestPatch{hash_of(old_contents), hash_of("patch"), hash_of(result), result.size()}}};
  }

  // Writes the old file, and for a Zucchini entry the staged patch too.
  void put_old(const std::string& key, std::string_view contents) {
    fs::path p = old_dir / key;
    fs::create_directories(p.parent_path());
    tests::support::write_file(p, contents);
  }
  void stage_patch(const std::string& key, std::string_view commands) {
    fs::path p = staged(key);
    fs::create_directories(p.parent_path());
    tests::support::write_file(p, commands);
  }
  fs::path staged(const std::string& key) const { return new_dir / (key + ".zupatch"); }

  support::Result<void, DeltaError> run_one(const std::string& key, const ManifestEntry& entry) {
    return apply_deferred_entry(DeferredEntry{&key, &entry}, context());
  }

  // One argument vector per patcher run.
  std::vector<std::vector<std::string>> patcher_runs() const {
    std::vector<std::vector<std::string>> runs;
    if (!fs::exists(log_path)) return runs;
    std::istringstream lines(tests::support::read_file(log_path));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> args;
      std::size_t pos = 0;
      while (true) {
        std::size_t tab = line.find('\t', pos);
        args.push_back(line.substr(pos, tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
      }
      runs.push_back(std::move(args));
    }
    return runs;
  }

  tests::support::TempDir tmp;
  fs::path old_dir = tmp / "old";
  fs::path new_dir = tmp / "new";
  fs::path log_path = tmp / "patcher.log";
};

// The percentage that the install task's progress shows for a fraction.
inline unsigned percent_of(double fraction) {
  return 10 + static_cast<unsigned>(std::floor(89 * std::min(std::max(fraction, 0.0), 1.0)));
}

}  // namespace delta_update::testing
