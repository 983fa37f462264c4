/*
 * Tests reconcile_host_dirs, which brings each stored host record's staging and published
 * directories into line with that record. It returns the set of host versions it settled, and
 * writes back the records it changed. Each table row sets the install state, the staging_complete
 * flag and which directories exist, then checks the error and the result set. It also checks which
 * tree ends up published, whether the staging directory and marker remain, and the state written
 * back. The other tests cover a missing record, a failure partway through the host list, marker
 * removal and an unreadable record.
 */
#include "updater_client/src/install/reconcile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/io_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/tests/install_test_support.hpp"

namespace updater_client {
namespace {

namespace fs = std::filesystem;
using testing::kHost;
using testing::make_host;
using testing::run_to_end;
using tests::support::read_file;
using tests::support::write_file;

constexpr HostVersionTriple kVersion{1, 0, 9};

// How the published path looks before the call: absent, a directory, or a regular file.
enum class Published { Missing, Directory, File };

// One row of the decision table, on a tree with the staging directory
// holding origin "staged" and the published one origin "published", each
// with a staging marker.
struct Row {
  const char* name;
  InstallState state;
  bool staging_complete;
  bool staging_present;
  Published published;
  // Outcome.
  std::optional<std::string> error;  // the error's display text
  // Whether kVersion is in the returned set, which then holds nothing else.
  bool in_result;
  // The expected content of the "origin" file, telling which tree was published.
  std::optional<std::string> origin_after;  // of the published tree; none: no such directory
  bool staging_after;
  bool marker_after;                     // in the published tree
  // When this is set, the record must come back with this state and staging_complete cleared.
  std::optional<InstallState> recorded;  // written back; none: nothing written
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Examples: a complete PendingInstall with both trees has its staged tree replace the published
// one and is recorded as Installed. An Installed host that is not complete loses its leftover
// staging beside a published tree, but publishes it when nothing is published. Rows that are
// neither complete nor Installed change nothing at all.
const Row kRows[] = {
    {"InstalledLeftoverStagingBesidePublished", InstallState::Installed, false, true,
     Published::Directory, std::nullopt, false, "published", false, false, std::nullopt},
    {"InstalledLeftoverStagingWithoutPublished", InstallState::Installed, false, true,
     Published::Missing, std::nullopt, true, "staged", false, false, std::nullopt},
    {"PendingInstallCompleteReplacesPublished", InstallState::PendingInstall, true, true,
     Published::Directory, std::nullopt, true, "staged", false, false, InstallState::Installed},
    {"PendingInstallCompleteWithoutPublished", InstallState::PendingInstall, true, true,
     Published::Missing, std::nullopt, true, "staged", false, false, InstallState::Installed},
    {"InstalledCompletePublishedWins", InstallState::Installed, true, true, Published::Directory,
     std::nullopt, true, "published", false, false, InstallState::Installed},
    {"PendingDeleteCompletePublishedWins", InstallState::PendingDelete, true, true,
     Published::Directory, std::nullopt, true, "published", false, false, InstallState::Installed},
    {"CompleteAlreadyPublished", InstallState::PendingInstall, true, false, Published::Directory,
     std::nullopt, true, "published", false, false, InstallState::Installed},
    {"CompleteWithNeitherTree", InstallState::PendingInstall, true, false, Published::Missing,
     "No such file or directory (os error 2)", false, std::nullopt, false, false, std::nullopt},
    {"CompletePublishedIsAFile", InstallState::PendingInstall, true, false, Published::File,
     "Published host path is not a directory.", false, std::nullopt, false, false, std::nullopt},
    // A published file is not a directory to remove: the staged tree waits.
    {"CompleteStagingBesideAPublishedFile", InstallState::PendingInstall, true, true,
     Published::File, "Not a directory (os error 20)", false, std::nullopt, true, false,
     std::nullopt},
    {"PendingDeleteNotCompleteIsSkipped", InstallState::PendingDelete, false, true,
     Published::Directory, std::nullopt, false, "published", true, true, std::nullopt},
    {"PendingInstallNotCompleteIsSkipped", InstallState::PendingInstall, false, true,
     Published::Directory, std::nullopt, false, "published", true, true, std::nullopt},
};

class ReconcileRow : public testing::InstallRoot, public ::testing::WithParamInterface<Row> {};

TEST_P(ReconcileRow, ActsByTheDecisionTable) {
  const Row& row = GetParam();
  const fs::path staging = installing_dir_path(root(), kVersion);
  const fs::path published = host_dir_path(root(), kVersion);
  if (row.staging_present) {
    fs::create_directories(staging);
    write_file(staging / "origin", "staged");
    // Both trees carry a marker, so the rows can tell whether reconciliation removed it from the
    // published one.
    write_file(staging / kStagingMarkerName, "");
  }
  if (row.published == Published::Directory) {
    fs::create_directories(published);
    write_file(published / "origin", "published");
    write_file(published / kStagingMarkerName, "");
  } else if (row.published == Published::File) {
    write_file(published, "a file");
  }
  const std::vector<Host> before{make_host(kVersion, row.state, row.staging_complete)};
  // Trailing white space that a rewrite would drop shows whether the
  // records were written.
  const std::string stored_before = hosts_to_json(before) + " ";
  // The record is written raw under host_key rather than through store, so the added space
  // survives unless the code rewrites it.
  ASSERT_TRUE(put_value(database().lock(), host_key(kHost), stored_before));

  auto result = run_to_end(reconcile_host_dirs(pool(), root_dir(), kHost, database()));

  if (row.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), *row.error);
  } else {
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->contains(kVersion), row.in_result);
    // Each row involves a single host, so the set holds kVersion or is empty.
    EXPECT_EQ(result->size(), row.in_result ? 1u : 0u);
  }
  if (row.origin_after) {
    EXPECT_EQ(read_file(published / "origin"), *row.origin_after);
    EXPECT_EQ(fs::exists(published / kStagingMarkerName), row.marker_after);
  } else if (row.published != Published::File) {
    EXPECT_FALSE(fs::exists(published));
  }
  EXPECT_EQ(fs::exists(staging), row.staging_after);
  if (row.recorded) {
    Host after = before.front();
    after.install_state = *row.recorded;
    after.staging_complete = false;
    EXPECT_EQ(stored(), std::vector<Host>{after});
  } else {
    EXPECT_EQ(stored_text(), stored_before);
  }
}

INSTANTIATE_TEST_SUITE_P(DecisionRows, ReconcileRow, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

class Reconcile : public testing::InstallRoot {};

// Without a stored record, a staging directory on disk is left alone and the result is empty.
TEST_F(Reconcile, NoStoredHostStateTouchesNothing) {
  fs::create_directories(installing_dir_path(root(), kVersion));
  auto result = run_to_end(reconcile_host_dirs(pool(), root_dir(), kHost, database()));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(installing_dir_path(root(), kVersion)));
}

TEST_F(Reconcile, AFailureStopsTheListAndTheNextCallContinuesFromDisk) {
  const HostVersionTriple first{1, 0, 8};
  const std::vector<Host> before{make_host(first, InstallState::PendingInstall, true),
                                 make_host(kVersion, InstallState::PendingInstall, true)};
  store(before);
  fs::create_directories(installing_dir_path(root(), first));
  write_file(installing_dir_path(root(), first) / "origin", "staged");

  // The first host is published. The second is complete but has neither tree, so the call fails
  // before any record is written.
  auto failed = run_to_end(reconcile_host_dirs(pool(), root_dir(), kHost, database()));
  ASSERT_FALSE(failed);
  const auto* io = failed.error().get<support::IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), support::IoErrorKind::NotFound);
  // The first host was published, but nothing was recorded.
  EXPECT_EQ(read_file(host_dir_path(root(), first) / "origin"), "staged");
  EXPECT_EQ(stored(), before);

  // The second call sees 1.0.8 already published and 1.0.9 now published, so both are settled and
  // recorded as Installed.
  fs::create_directories(host_dir_path(root(), kVersion));
  auto result = run_to_end(reconcile_host_dirs(pool(), root_dir(), kHost, database()));
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, (HostVersionSet{first, kVersion}));
  std::vector<Host> after = before;
  for (Host& host : after) {
    host.install_state = InstallState::Installed;
    host.staging_complete = false;
  }
  EXPECT_EQ(stored(), after);
}

// Only the Installed host's published tree loses its marker. The pending host keeps it, and an
// Installed host with no tree raises no error.
TEST_F(Reconcile, TheMarkerIsRemovedFromInstalledHostsOnly) {
  const HostVersionTriple pending{1, 0, 8};
  // The third host, Installed without a tree or a marker, is no error.
  store({make_host(kVersion, InstallState::Installed),
         make_host(pending, InstallState::PendingInstall),
         make_host({0, 9, 0}, InstallState::Installed)});
  for (const HostVersionTriple& version : {kVersion, pending}) {
    fs::create_directories(host_dir_path(root(), version));
    write_file(host_dir_path(root(), version) / kStagingMarkerName, "");
  }

  auto result = run_to_end(reconcile_host_dirs(pool(), root_dir(), kHost, database()));
  ASSERT_TRUE(result) << result.error().debug();
  // Nothing was complete, so no host is reported as settled.
  EXPECT_TRUE(result->empty());
  EXPECT_FALSE(fs::exists(host_dir_path(root(), kVersion) / kStagingMarkerName));
  EXPECT_TRUE(fs::exists(host_dir_path(root(), pending) / kStagingMarkerName));
}

TEST_F(Reconcile, AnUnreadableHostStateIsItsError) {
  // "{}" is not the list of hosts the parser expects, so the call fails, leaving the staging
  // directory as it was.
  ASSERT_TRUE(put_value(database().lock(), host_key(kHost), "{}"));
  fs::create_directories(installing_dir_path(root(), kVersion));
  auto result = run_to_end(reconcile_host_dirs(pool(), root_dir(), kHost, database()));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("expected a sequence"), std::string::npos)
      << result.error().display();
  EXPECT_TRUE(fs::is_directory(installing_dir_path(root(), kVersion)));
}

}  // namespace
}  // namespace updater_client
