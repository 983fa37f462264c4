// An update that runs out of disk space: the built program runs under a
// preloaded library that fails writes below the install root with ENOSPC
// once a byte budget is spent. The run must fail with status 1, leave the
// installed version as it was, and a later run with space must succeed.
//
// A first run under the library without a budget logs every counted write;
// the budgets of the table are placed from that log into the phases of the
// update (download, new file, patched file, copied file, recording).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/hostile/e2e_support.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/update_service/served_release.hpp"

namespace tests::hostile {
namespace {

namespace fs = std::filesystem;
using tests::support::copy_tree;
using tests::support::OnWalkError;
using tests::support::PackageDescription;
using tests::support::snapshot_tree;
using tests::support::TreeSnapshot;

// Bytes that do not compress, so the package is as large as its files.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return out;
}

const std::string kOldApp = noise(256 * 1024, 1);
const std::string kNewApp = noise(256 * 1024, 2);
const std::string kSame = noise(192 * 1024, 3);
const std::string kOldPatched = noise(64 * 1024, 4);
const std::string kNewPatched = noise(64 * 1024, 5);

// One counted write of the log.
struct LoggedWrite {
  std::uint64_t before = 0;
  std::uint64_t bytes = 0;
  std::string call;
  std::string path;
};

std::vector<LoggedWrite> read_log(const fs::path& file) {
  std::vector<LoggedWrite> writes;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    LoggedWrite w;
    fields >> w.before >> w.bytes >> w.call;
    std::getline(fields >> std::ws, w.path);
    writes.push_back(std::move(w));
  }
  return writes;
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Where in the log a budget lands: the first write that matches, and an
// offset into the bytes from there on.
struct BudgetCase {
  std::string name;
  std::function<bool(const std::vector<LoggedWrite>&, std::size_t)> at;
  std::uint64_t offset = 0;
};

void PrintTo(const BudgetCase& budget_case, std::ostream* out) { *out << budget_case.name; }

const char kStaging[] = "/.app-1.0.1.installing/";

std::vector<BudgetCase> budget_cases() {
  auto path_is = [](std::function<bool(const std::string&)> match) {
    return
        [match](const std::vector<LoggedWrite>& log, std::size_t i) { return match(log[i].path); };
  };
  return {
      {"BeforeTheFirstWrite", [](const auto&, std::size_t) { return true; }, 0},
      {"WhileDownloading", path_is([](const std::string& p) { return has(p, "/download/"); }),
       128 * 1024},
      {"WhileWritingANewFile",
       path_is([](const std::string& p) { return has(p, kStaging) && p.ends_with("/bin/app"); }),
       100 * 1024},
      {"WhilePatchingAFile", path_is([](const std::string& p) {
         return has(p, kStaging) && p.ends_with("/lib/patched");
       }),
       1000},
      {"WhileCopyingAnUnchangedFile", path_is([](const std::string& p) {
         return has(p, kStaging) && p.ends_with("/lib/same.dat");
       }),
       1000},
      // The first database write once the staged tree is complete.
      {"WhileRecordingTheInstall",
       [](const std::vector<LoggedWrite>& log, std::size_t i) {
         if (!has(log[i].path, "/installer.db")) return false;
         for (std::size_t j = i; j < log.size(); ++j) {
           if (has(log[j].path, kStaging)) return false;
         }
         for (std::size_t j = 0; j < i; ++j) {
           if (has(log[j].path, kStaging)) return true;
         }
         return false;
       },
       0},
  };
}

// The release, the installed 1.0.0 every case starts from, and the log of
// one update to 1.0.1 with unlimited space.
struct Shared {
  tests::support::TempDir work;
  std::unique_ptr<update_service::ServedRelease> served;
  fs::path installed = work / "installed";
  fs::path measured = work / "measured";
  std::vector<LoggedWrite> log;
  TreeSnapshot updated;  // app-1.0.1 after the measured update
};

class DiskFull : public ::testing::TestWithParam<BudgetCase> {
 protected:
  static void SetUpTestSuite() {
#ifdef UB_SANITIZE_BUILD
    return;
#endif
    shared_ = new Shared;
    auto served = update_service::ServedRelease::start();
    ASSERT_TRUE(served) << served.error();
    shared_->served = std::move(*served);

    const Release release(*shared_->served);
    const PackageRef old_full =
        release.add_package("1.0.0.pkg", PackageDescription()
                                             .add_new("bin/app", kOldApp)
                                             .add_new("lib/same.dat", kSame)
                                             .add_new("lib/patched", kOldPatched)
                                             .plain_package(1));
    release.set_manifest(manifest_json(host_package_json(kInstalled, old_full)));
    fs::create_directories(shared_->installed);
    const Outcome first = run(shared_->installed);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.out, "app-1.0.0\n");

    const PackageRef new_full =
        release.add_package("1.0.1.pkg", PackageDescription()
                                             .add_new("bin/app", kNewApp)
                                             .add_new("lib/same.dat", kSame)
                                             .add_new("lib/patched", kNewPatched)
                                             .plain_package(1));
    const PackageRef delta = release.add_package(
        "1.0.0-1.0.1.pkg", PackageDescription()
                               .add_new("bin/app", kNewApp)
                               .add_bsdiff("lib/patched", kOldPatched, kNewPatched)
                               .add_existing("lib/same.dat", kSame)
                               .plain_package(1));
    release.set_manifest(manifest_json(host_package_json(kTarget, new_full),
                                       {host_package_json(kInstalled, delta)}));

    copy_tree(shared_->installed, shared_->measured);
    const fs::path log = shared_->work / "writes.log";
    const Outcome measured =
        run(shared_->measured, std::map<std::string, std::string>{{"UB_ENOSPC_LOG", log.string()}});
    ASSERT_EQ(measured.status, 0) << measured.err;
    ASSERT_EQ(measured.out, "app-1.0.1\n");
    shared_->log = read_log(log);
    shared_->updated = snapshot_tree(shared_->measured / "app-1.0.1", OnWalkError::Abort);
    ASSERT_FALSE(shared_->updated.empty());
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // Under the library when `shim` is given (its variables, the directory
  // added), else plainly.
  static Outcome run(const fs::path& root,
                     std::optional<std::map<std::string, std::string>> shim = std::nullopt) {
    std::map<std::string, std::string> env;
    if (shim) {
      env = std::move(*shim);
      env["LD_PRELOAD"] = UB_ENOSPC_SHIM;
      env["UB_ENOSPC_DIR"] = root.string();
    }
    return run_at(root, shared_->served->service().base_url(), env);
  }

  static Shared* shared_;
};

Shared* DiskFull::shared_ = nullptr;

TEST_P(DiskFull, FailsKeepsTheInstalledVersionAndSucceedsWithSpace) {
#ifdef UB_SANITIZE_BUILD
  GTEST_SKIP() << "the preloaded library cannot come before the sanitizer runtime";
#endif
  ASSERT_NE(shared_, nullptr);
  ASSERT_NE(shared_->served, nullptr);
  const BudgetCase& budget_case = GetParam();
  const auto& log = shared_->log;
  std::optional<std::uint64_t> budget;
  for (std::size_t i = 0; i < log.size() && !budget; ++i) {
    if (budget_case.at(log, i)) budget = log[i].before + budget_case.offset;
  }
  ASSERT_TRUE(budget) << "no such write among " << log.size();

  tests::support::TempDir dir;
  const fs::path root = dir / "root";
  copy_tree(shared_->installed, root);
  const TreeSnapshot installed_before = snapshot_tree(root / "app-1.0.0", OnWalkError::Abort);

  const Outcome full =
      run(root, std::map<std::string, std::string>{{"UB_ENOSPC_BUDGET", std::to_string(*budget)}});
  RecordProperty("budget", std::to_string(*budget));
  RecordProperty("stderr", full.err);
  EXPECT_EQ(full.status, 1) << "budget " << *budget << "\n" << full.err;
  EXPECT_EQ(full.out, "");
  EXPECT_NE(full.err.find("Installation failed: "), std::string::npos) << full.err;
  // SQLite's text, or the system's.
  EXPECT_TRUE(has(full.err, "disk is full") || has(full.err, "No space left on device"))
      << full.err;
  EXPECT_EQ(snapshot_tree(root / "app-1.0.0", OnWalkError::Abort), installed_before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "app-1.0.1")));

  const Outcome with_space = run(root);
  EXPECT_EQ(with_space.status, 0) << with_space.err;
  EXPECT_EQ(with_space.out, "app-1.0.1\n");
  EXPECT_EQ(snapshot_tree(root / "app-1.0.1", OnWalkError::Abort), shared_->updated);
}

INSTANTIATE_TEST_SUITE_P(Budgets, DiskFull, ::testing::ValuesIn(budget_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tests::hostile
