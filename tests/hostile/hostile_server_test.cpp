// A hostile or stalled update service and hostile packages served to the
// built program: an announced length no disk can hold, a server that
// accepts and says nothing, a body that stops half-way or trickles, a
// set-user-ID member, a tar size that would hide members inside a member.
// The program's stall limits are scaled down through the environment. Each
// failing run ends with status 1 and its reason, and leaves in the root
// only what a failed run leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/hostile/e2e_support.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/package_description.hpp"
#include "tests/support/silent_listener.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/update_service/local_update_service.hpp"

namespace tests::hostile {
namespace {

namespace fs = std::filesystem;
using tests::support::OnWalkError;
using tests::support::PackageDescription;
using tests::support::SilentListener;
using tests::support::snapshot_tree;
using tests::support::TarHeader;
using tests::support::TarWriter;
using tests::support::TreeSnapshot;
using tests::update_service::Fault;
using tests::update_service::package_path;

// A stall ends after six seconds instead of a minute, connecting after three.
constexpr const char* kTimeScale = "0.1";

// What a case may use to build its release.
struct CaseContext {
  const Release& release;
  update_service::LocalUpdateService& service;
  // The repository URL the program is given; the service's unless a case
  // points it elsewhere.
  std::string& repository;
  const SilentListener& silent;

  // A full package of the target version, with a fault on its answer.
  PackageRef serve_full(std::string_view package, Fault fault = {}) const {
    service.set_fault(package_path("served.pkg"), std::move(fault));
    return release.serve_full("served.pkg", package);
  }
  // A delta from the installed version, beside a harmless full package.
  PackageRef serve_delta(const PackageDescription& delta) const {
    return release.serve_delta("served.pkg", delta.plain_package(1));
  }
};

// What a failed run leaves in the root beside the state database.
std::vector<std::string> download_dirs() { return {"download", "download/incoming"}; }

struct ServerCase {
  std::string name;
  // Serves the release; returns the paths the run adds to the root, beside
  // the state database.
  std::function<std::vector<std::string>(const CaseContext&)> serve;
  // A part of the reason after "Installation failed: "; empty when the run
  // installs the target version.
  std::string reason;
  // Checks the root after the run.
  std::function<void(const fs::path& root)> then = [](const fs::path&) {};
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string package_text() {
  return PackageDescription().add_new("bin/app", "app 1.0.1").plain_package();
}

std::vector<ServerCase> server_cases() {
  // The end of a failed download's reason, after its task.
  const std::string kDownloadTimedOut = R"(/packages/served.pkg" }), Other(Timeout)))";
  std::vector<ServerCase> cases;
  cases.push_back(
      {"ContentLengthNoDiskHolds",
       [](const CaseContext& c) {
         c.serve_full(package_text(), Fault{.announce_length = 1'000'000'000'000'000'000});
         return download_dirs();
       },
       R"(/packages/served.pkg" }), Other(Custom { kind: StorageFull, error: "the package )"
       "announces 1000000000000000000 bytes, "});
  cases.push_back({"ManifestServerThatAcceptsAndSaysNothing",
                   [](const CaseContext& c) {
                     c.repository = c.silent.base_url();
                     return std::vector<std::string>{};
                   },
                   "Installation failed: Other(Timeout)\n"});
  cases.push_back(
      {"PackageBodyThatStopsHalfWayAndStaysOpen",
       [](const CaseContext& c) {
         const std::string package = package_text() + tests::support::incompressible_bytes(16384);
         c.serve_full(package, Fault{.gate = "never", .gate_after = package.size() / 2});
         return download_dirs();
       },
       kDownloadTimedOut});
  cases.push_back({"PackageBodyTricklingBelowTheLimit",
                   [](const CaseContext& c) {
                     // 64 bytes every half second: 128 bytes a second.
                     c.serve_full(package_text() + tests::support::incompressible_bytes(65536),
                                  Fault{.slow_body = true,
                                        .slow_chunk = 64,
                                        .slow_pause = std::chrono::milliseconds(500)});
                     return download_dirs();
                   },
                   kDownloadTimedOut});
  cases.push_back(
      {"BsdiffMemberWithTheSetUserIdBit",
       [](const CaseContext& c) {
         c.serve_delta(PackageDescription()
                           .add_bsdiff("bin/app", "app 1.0.0", "app 1.0.1", 04755)
                           .add_existing("lib/data.txt", "data 1.0.0"));
         return std::vector<std::string>{};
       },
       "",
       [](const fs::path& root) { EXPECT_EQ(mode_of(root / "app-1.0.1" / "bin/app"), 0755u); }});
  cases.push_back(
      {"TarSizeOfTwoToTheSixtyFourLessOne",
       [](const CaseContext& c) {
         // A directory member's data is skipped, never read: with the size
         // wrapped to nothing, the next header would come from inside it.
         PackageDescription p;
         p.add_new("bin/app", "app 1.0.1");
         p.entry("planted", tests::support::new_entry_json("planted"));
         p.entry("d", tests::support::link_entry_json("d"));
         TarHeader directory;
         directory.name = "files/d";
         directory.type_flag = '5';
         directory.mode = 0755;
         directory.size = std::numeric_limits<std::uint64_t>::max();
         p.members().member(directory, TarWriter().file("files/planted", "planted").bytes());
         const PackageRef ref = c.serve_full(tests::support::brotli_compress(p.tar(), 1));
         std::vector<std::string> left = download_dirs();
         left.push_back("download/" + ref.sha256);
         return left;
       },
       "size 18446744073709551615 of files/d is larger than the rest of the archive"});
  return cases;
}

Outcome run_program(const fs::path& root, const std::string& repository) {
  return run_at(root, repository, {{"UB_TRANSFER_TIME_SCALE", kTimeScale}});
}

// Every case starts from a copy of one installed 1.0.0.
class HostileServer : public SentinelSuite<&run_program> {
 protected:
  void SetUp() override {
    SentinelSuite::SetUp();
    if (!HasFatalFailure()) installed_->service().clear_faults();
  }

  // The root without the state database, which every run rewrites.
  TreeSnapshot root_files() const {
    TreeSnapshot listing = snapshot_tree(root_, OnWalkError::Abort);
    std::erase_if(listing,
                  [](const auto& entry) { return entry.first.starts_with("installer.db"); });
    return listing;
  }

  SilentListener silent_;
};

class HostileServerCase : public HostileServer, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(HostileServerCase, EndsWithItsReasonAndLeavesOnlyWhatAFailedRunLeaves) {
  const ServerCase& c = GetParam();
  const TreeSnapshot before = root_files();
  std::string repository = installed_->service().base_url();
  const std::vector<std::string> left =
      c.serve(CaseContext{installed_->release, installed_->service(), repository, silent_});
  const Outcome outcome = run_program(root_, repository);
  RecordProperty("stderr", outcome.err);

  if (c.reason.empty()) {
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "app-1.0.1\n");
    c.then(root_);
    return;
  }
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("Installation failed: "), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;

  // What was there stays as it was; the staging tree of a failed install
  // is the next run's to clear.
  const TreeSnapshot after = tests::support::without(root_files(), ".app-1.0.1.installing");
  std::vector<std::string> added;
  for (const auto& [path, entry] : after) {
    const auto found = before.find(path);
    if (found == before.end()) {
      added.push_back(path);
    } else {
      EXPECT_EQ(entry, found->second) << path;
    }
  }
  for (const auto& [path, entry] : before) EXPECT_TRUE(after.contains(path)) << path;
  std::vector<std::string> expected_added = left;
  std::sort(expected_added.begin(), expected_added.end());
  EXPECT_EQ(added, expected_added);
  c.then(root_);
}

// A server slower than usual, far above the limit, for longer than the
// limit's period: the download goes on to the end.
TEST_F(HostileServer, ASlowServerThatKeepsMovingStillInstalls) {
  std::string repository = installed_->service().base_url();
  const CaseContext context{installed_->release, installed_->service(), repository, silent_};
  // About 20 KiB a second for ten seconds.
  const std::string body = tests::support::incompressible_bytes(200 * 1024);
  context.serve_full(
      PackageDescription().add_new("bin/app", body).plain_package(1),
      Fault{.slow_body = true, .slow_chunk = 2048, .slow_pause = std::chrono::milliseconds(100)});
  const Outcome outcome = run_program(root_, repository);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "app-1.0.1\n");
  EXPECT_TRUE(tests::support::read_file(root_ / "app-1.0.1" / "bin/app") == body);
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerCase, ::testing::ValuesIn(server_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tests::hostile
