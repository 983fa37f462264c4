// Verification finishes when the worker pool has a single thread: the
// waiting side runs the pending hashing jobs itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "delta_update/src/lib/manifest.hpp"
#include "delta_update/src/verify/verify.hpp"
#include "support/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace delta_update {
namespace {

namespace fs = std::filesystem;
using tests::support::TempDir;

constexpr int kFiles = 64;

// A tree of many files, one of them changed.
Manifest make_tree(const fs::path& root) {
  Manifest manifest;
  fs::create_directories(root / "d");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "d/f" + std::to_string(i);
    const std::string body = "body " + std::to_string(i);
    tests::support::write_file(root / name, i == 7 ? body + "!" : body);
    manifest.files.emplace(
        name, ManifestEntry{ManifestEntry::New{FileHash::sha256(support::sha256_hex(body))}});
  }
  return manifest;
}

void expect_complete(const VerifyReport& report) {
  EXPECT_TRUE(report.failed);
  ASSERT_EQ(report.files.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    const auto& status = report.files.at("d/f" + std::to_string(i));
    if (i == 7) {
      EXPECT_TRUE(status.is<FileStatus::Mismatch>());
    } else {
      EXPECT_TRUE(status.is<FileStatus::Ok>()) << i;
    }
  }
}

TEST(VerifyPool, FinishesWithParallelismOfOne) {
  TempDir dir;
  const Manifest manifest = make_tree(dir.path());
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  expect_complete(verify(dir.path(), manifest));
}

// Called from a job of a one-thread arena, the only thread that can run the
// hashing jobs is the one waiting for them.
TEST(VerifyPool, FinishesInsideJobOfSingleThreadArena) {
  TempDir dir;
  const Manifest manifest = make_tree(dir.path());
  tbb::task_arena arena(1);
  VerifyReport report;
  arena.execute([&] {
    tbb::task_group outer;
    outer.run([&] { report = verify(dir.path(), manifest); });
    outer.wait();
  });
  expect_complete(report);
}

TEST(VerifyPool, SameReportOnTheDefaultPool) {
  TempDir dir;
  const Manifest manifest = make_tree(dir.path());
  expect_complete(verify(dir.path(), manifest));
}

}  // namespace
}  // namespace delta_update
