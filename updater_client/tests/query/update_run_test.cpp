// Update runs against the local update service: first installs, the order
// of a run's answers, the skip rule, pinned manifests, failed downloads and
// the refusal to replace the running host.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/package_description.hpp"
#include "tests/support/run_to_end.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/query/update_run.hpp"
#include "updater_client/src/store/records.hpp"
#include "updater_client/tests/served_engine.hpp"

namespace updater_client {
namespace {

using testing::finished;
using tests::support::PackageDescription;

// The request id handed to ServedEngine::context for every run and plan query in this file; the
// tests only need it to stay the same.
constexpr request_id kId = 5;
const HostIdentifier kHost = testing::kServedHost;
// Every path checked below follows from this version: the published tree is "app-1.2.3" and the
// staging tree is ".app-1.2.3.installing".
const HostVersionTriple kVersion{1, 2, 3};

using ::tests::support::run_to_end;

// What a response is, for the order checks.
enum class Phase { Waiting, Download, HostInstall, ModuleInstall, Combined, Other };

// The enum order is part of the checks: the held-order test sorts phases, so Download <
// HostInstall < ModuleInstall must hold. The Waiting test comes first, so a waiting download
// counts as Waiting, not Download. Progress that is neither a download nor HostInstall counts as
// ModuleInstall. Install metrics are split on name_target "host". Any answer that is not task
// progress or download, install or combined metrics falls to Other.
Phase phase_of(const UpdaterResponse& response) {
  if (const auto* progress = response.get_if<UpdaterResponse::TaskProgress>()) {
    if (progress->state.is<TaskState::Waiting>()) return Phase::Waiting;
    if (progress->task.is_download()) return Phase::Download;
    return progress->task.is<TaskKind::HostInstall>() ? Phase::HostInstall : Phase::ModuleInstall;
  }
  if (const auto* analytics = response.get_if<UpdaterResponse::Analytics>()) {
    const auto& value = analytics->metrics->value;
    if (std::holds_alternative<DownloadMetrics>(value)) return Phase::Download;
    if (const auto* install = std::get_if<InstallMetrics>(&value))
      return install->name_target == "host" ? Phase::HostInstall : Phase::ModuleInstall;
    if (std::holds_alternative<CombinedMetrics>(value)) return Phase::Combined;
  }
  return Phase::Other;
}

// Marks the replayed install metrics; the first such answer is where the held part of a run
// begins.
bool is_install_metrics(const UpdaterResponse& response) {
  const auto* analytics = response.get_if<UpdaterResponse::Analytics>();
  return analytics && std::holds_alternative<InstallMetrics>(analytics->metrics->value);
}

// A host package and the required module "spell" at version 4.
class UpdateRunTest : public testing::ServedEngine {
 protected:
  // The served files and the manifest hashes must hold the same bytes. manifest() reads
  // host_package_ and module_package_ each time it is called, so a test that changes them must
  // also rewrite the served file.
  void SetUp() override {
    ServedEngine::SetUp();
    if (HasFatalFailure()) return;
    host_package_ = PackageDescription().add_new("bin/app", "app").plain_package();
    module_package_ = PackageDescription().add_new("spell.dat", "words").plain_package();
    tests::support::write_file(release_ / "packages" / "host.pkg", host_package_);
    tests::support::write_file(release_ / "packages" / "spell.pkg", module_package_);
  }

  // Hash and size come from the current package bytes. A rising metadata_version is what lets
  // stored_latest() tell one run's manifest from another's when the packages stay the same.
  Manifest manifest(std::optional<bool> required_update = std::nullopt,
                    std::uint32_t metadata_version = 1) const {
    Manifest m;
    m.host_updates.full =
        HostUpdatePackage{kVersion, tests::support::sha256_hex(host_package_), host_package_.size(),
                          service_->url(tests::update_service::package_path("host.pkg"))};
    ModuleUpdates spell;
    spell.full = ModuleUpdatePackage{
        kVersion, 4, tests::support::sha256_hex(module_package_), module_package_.size(),
        service_->url(tests::update_service::package_path("spell.pkg"))};
    m.host_updates.modules["spell"] = spell;
    m.host_updates.required_modules = {"spell"};
    m.metadata_version = metadata_version;
    m.required_update = required_update;
    return m;
  }

  UpdateRunContext context() { return ServedEngine::context(kId); }
  Database open() { return ServedEngine::open("update_to_latest"); }

  // Each call opens a fresh Database and RootDir and runs perform_update to its end for X64. The
  // default exe lies outside the root, so the running-host refusal cannot trigger, unlike
  // TheRunningHostIsNotReplaced.
  support::ChainResult<UpdaterResponse::ManifestInfo> update(
      UpdateOptions options, std::filesystem::path exe = "/nowhere/exe") {
    return run_to_end(perform_update(pool_, open(), *fs_utils::RootDir::open(root_.path()),
                                     std::move(options), context(), Arch::X64, std::move(exe)));
  }

  // Replaces the settings with the same root and service URL, a chosen platform_version and the
  // host with its platform swapped; the query test shows the platform version reaching the
  // manifest request.
  void use_settings(std::optional<std::string> platform_version, Platform platform) {
    HostIdentifier host = kHost;
    host.platform = platform;
    settings_ = std::make_shared<const BootstrapSettings>(BootstrapSettings{
        root_.path().string(), service_->base_url(), {}, std::move(platform_version), host});
  }
  // Everything a run leaves under the root.
  void empty_root() {
    // Removes only the entries, not the root itself, so RootDir::open on the same path still
    // works.
    for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
      std::filesystem::remove_all(entry.path());
  }
  // Counts fetches of the latest manifest only; a pinned manifest must leave this at zero.
  std::size_t manifest_requests() const {
    return service_->requests_for("/distributions/app/manifests/latest").size();
  }
  // The sum over both packages, used to show a run fetched nothing new.
  std::size_t package_requests() const {
    return service_->requests_for(tests::update_service::package_path("host.pkg")).size() +
           service_->requests_for(tests::update_service::package_path("spell.pkg")).size();
  }

  std::string host_package_;
  std::string module_package_;
};

TEST_F(UpdateRunTest, AFirstInstallBringsTheHostAndItsRequiredModule) {
  serve(manifest());
  auto result = update({});
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->manifest, manifest());
  EXPECT_EQ(manifest_requests(), 1u);

  // The module lands under modules/spell-4 because the manifest gives "spell" module version 4.
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "app-1.2.3" / "bin" / "app"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "app-1.2.3" / "modules" / "spell-4" /
                                               "spell" / "spell.dat"));
  // get_hosts gives a wrapped result around an optional list, hence both checks before the double
  // dereference.
  auto hosts = get_hosts(open(), kHost);
  ASSERT_TRUE(hosts && *hosts);
  ASSERT_EQ((*hosts)->size(), 1u);
  const Host& host = (**hosts)[0];
  EXPECT_EQ(host.install_state, InstallState::Installed);
  ASSERT_EQ(host.modules.size(), 1u);
  EXPECT_EQ(host.modules[0].install_state, InstallState::Installed);
  EXPECT_TRUE(host.distro_manifest.has_value());
  EXPECT_EQ(stored_latest(), manifest());
}

TEST_F(UpdateRunTest, AnswersComeInTheOrderOfTheRun) {
  // The second pass must again be a first install, so each pass first clears the tree, the
  // downloads, the database and the recorded answers.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "held");
    serve(manifest());
    std::filesystem::remove_all(root_ / "app-1.2.3");
    std::filesystem::remove_all(root_ / "download");
    std::filesystem::remove(root_ / "installer.db");
    clear_responses();
    UpdateOptions options;
    options.stream_install_progress = stream;
    ASSERT_TRUE(update(options));
    const auto all = responses();
    // Four waiting answers, at least one install metrics answer and the final combined metrics.
    ASSERT_GE(all.size(), 6u);
    // Two downloads and two installs waiting, in that order.
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_EQ(phase_of(all[i]), Phase::Waiting);
      // The first two waiting answers belong to the downloads, the next two to the installs.
      EXPECT_EQ(all[i].get_if<UpdaterResponse::TaskProgress>()->task.is_download(), i < 2);
    }
    EXPECT_EQ(phase_of(all.back()), Phase::Combined);
    EXPECT_TRUE(
        std::get<CombinedMetrics>(all.back().get_if<UpdaterResponse::Analytics>()->metrics->value)
            .success);
    // all.size() stands for "none found"; the assertion after the loop requires at least one
    // install metrics answer.
    std::size_t first_held = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (is_install_metrics(all[i])) {
        first_held = std::min(first_held, i);
      }
    }
    ASSERT_LT(first_held, all.size());
    // Every download answer comes before the replayed install answers.
    for (std::size_t i = first_held; i < all.size(); ++i)
      EXPECT_NE(phase_of(all[i]), Phase::Download) << i;
    if (!stream) {
      // Held: downloads, then all host install answers, then all module ones.
      std::vector<Phase> phases;
      // Skips the four waits and the final combined metrics. Sorted means, for example, Download,
      // Download, HostInstall, HostInstall, ModuleInstall; a host answer after a module one would
      // fail.
      for (std::size_t i = 4; i + 1 < all.size(); ++i) phases.push_back(phase_of(all[i]));
      EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end()));
      EXPECT_EQ(phases.back(), Phase::ModuleInstall);
    } else {
      // Streamed progress comes before the replay; only metrics are held.
      std::size_t streamed = 0;
      // Counts install progress that arrived before the replay began; streaming must produce some.
      for (std::size_t i = 4; i < first_held; ++i) {
        const Phase p = phase_of(all[i]);
        if (p == Phase::HostInstall || p == Phase::ModuleInstall) ++streamed;
      }
      EXPECT_GT(streamed, 0u);
      // From the replay start up to the final combined metrics, only install metrics are left, the
      // host's first and then the module's.
      for (std::size_t i = first_held; i + 1 < all.size(); ++i)
        EXPECT_TRUE(is_install_metrics(all[i]));
      EXPECT_EQ(phase_of(all[first_held]), Phase::HostInstall);
      EXPECT_EQ(phase_of(all[first_held + 1]), Phase::ModuleInstall);
    }
  }
}

TEST_F(UpdateRunTest, TheSkipRuleSkipsOnlyAnOptionalUpdateOfAFullInstall) {
  // The first run installs everything with an optional manifest. Each later case finds the same
  // version installed, so it fetches no package and sends no answer. Only the stored last update
  // shows whether the run was skipped.
  serve(manifest(false, 1));
  ASSERT_TRUE(update({}));
  struct Case {
    std::optional<bool> required_update;
    bool skip_optional_update;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {false, true, true}, {std::nullopt, true, false}, {false, false, false}, {true, true, false}};
  // Incremented before use, so the cases carry metadata versions 2 to 5. For example, the first
  // case is skipped and keeps version 1 stored, while the second stores version 3.
  std::uint32_t metadata = 1;
  for (const auto& c : cases) {
    const Manifest before = *stored_latest();
    const Manifest next = manifest(c.required_update, ++metadata);
    serve(next);
    clear_responses();
    const std::size_t packages = package_requests();
    UpdateOptions options;
    options.skip_optional_update = c.skip_optional_update;
    auto result = update(options);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->manifest, next);
    EXPECT_EQ(*stored_latest(), c.skipped ? before : next) << metadata;
    EXPECT_TRUE(responses().empty());
    EXPECT_EQ(package_requests(), packages);
  }
}

// Each row spoils one condition of an otherwise skippable run (an optional
// update asked to skip, over a complete install); where a condition fails,
// the update runs and stores the new manifest as the last update.
TEST_F(UpdateRunTest, TheSkipRuleRunsTheUpdateWhenTheInstallIsIncomplete) {
  using Spoil = std::function<void(const Database&, const HostIdentifier&)>;
  const Spoil nothing = [](const Database&, const HostIdentifier&) {};
  // Builds a spoil that overwrites the stored last update with a changed copy of the version-1
  // manifest that the first run stored.
  const auto latest_with = [this](std::function<void(Manifest&)> change) -> Spoil {
    return [this, change](const Database& db, const HostIdentifier& host) {
      Manifest last = manifest(false, 1);
      change(last);
      ASSERT_TRUE(put_manifest(db, latest_manifest_key(host_key(host)), last));
    };
  };
  struct Case {
    const char* name;
    Platform platform;
    Spoil spoil;
    bool skipped;
  };
  // Only the complete installs and the Linux row with another host version stay skippable; every
  // other row forces the update to run.
  const Case cases[] = {
      {"complete install", Platform::LINUX, nothing, true},
      {"a required module missing", Platform::LINUX,
       latest_with([](Manifest& m) { m.host_updates.required_modules.push_back("ghost"); }), false},
      {"a required module not installed", Platform::LINUX,
       [](const Database& db, const HostIdentifier& host) {
         auto hosts = get_hosts(db, host);
         ASSERT_TRUE(hosts && *hosts && !(*hosts)->empty());
         std::vector<Host> changed = **hosts;
         ASSERT_EQ(changed[0].modules.size(), 1u);
         changed[0].modules[0].install_state = InstallState::PendingInstall;
         ASSERT_TRUE(put_hosts(db, host, changed));
       },
       false},
      {"no stored last update", Platform::LINUX,
       [](const Database& db, const HostIdentifier& host) {
         ASSERT_TRUE(delete_latest_manifest(db.lock(), host_key(host)));
       },
       false},
      // Only on osx must the last update's host be one that is installed.
      {"last update of another host version", Platform::LINUX, latest_with([](Manifest& m) {
         m.host_updates.full.host_version = {9, 9, 9};
       }),
       true},
      {"complete install, osx", Platform::OSX, nothing, true},
      {"last update of another host version, osx", Platform::OSX, latest_with([](Manifest& m) {
         m.host_updates.full.host_version = {9, 9, 9};
       }),
       false},
  };
  // Kept because host_package_ is reassigned for osx rows, and a later Linux row must get the
  // original bytes back.
  const std::string linux_host = host_package_;
  // On osx a host's tree counts as present through its application bundle.
  const std::string osx_host =
      PackageDescription().add_new("Quillar.app/Contents/app", "app").plain_package();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty root, so no earlier row's install or records carry over.
    empty_root();
    use_settings(std::nullopt, c.platform);
    host_package_ = c.platform == Platform::OSX ? osx_host : linux_host;
    // The manifest's hash reads host_package_, so the served file must change in the same step.
    tests::support::write_file(release_ / "packages" / "host.pkg", host_package_);
    serve(manifest(false, 1));
    ASSERT_TRUE(update({}));
    // The spoil comes after a complete first install and before the second, metadata-2 run that
    // decides whether to skip.
    c.spoil(open(), settings_->host);
    const std::optional<Manifest> before = stored_latest();
    const Manifest next = manifest(false, 2);
    serve(next);

    UpdateOptions options;
    options.skip_optional_update = true;
    auto result = update(options);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(result->manifest, next);
    // A skipped run leaves the stored value as it was after the spoil; for the deleted-record row
    // that is an empty optional.
    EXPECT_EQ(stored_latest(), c.skipped ? before : std::optional<Manifest>(next));
  }
}

// The query names the install, the distribution version and the metadata
// version of the last update, besides the host line.
TEST_F(UpdateRunTest, TheManifestQueryCarriesTheInstallAndItsLastUpdate) {
  // The first run has no last update, so its query lacks client_version. The second carries "7",
  // the metadata version stored by the first run.
  use_settings("12.5", Platform::LINUX);
  serve(manifest(std::nullopt, 7));
  ASSERT_TRUE(update({}));
  serve(manifest(std::nullopt, 8));
  ASSERT_TRUE(update({}));

  // The same install id must appear in both queries.
  auto install_id = get_install_id(open().lock());
  ASSERT_TRUE(install_id && *install_id);
  const auto requests = service_->requests_for("/distributions/app/manifests/latest");
  ASSERT_EQ(requests.size(), 2u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(requests[0].query_pairs(), (Pairs{{"install_id", **install_id},
                                              {"channel", "stavik"},
                                              {"platform", "linux"},
                                              {"arch", "x64"},
                                              {"platform_version", "12.5"}}));
  EXPECT_EQ(requests[1].query_pairs(), (Pairs{{"install_id", **install_id},
                                              {"channel", "stavik"},
                                              {"platform", "linux"},
                                              {"arch", "x64"},
                                              {"platform_version", "12.5"},
                                              {"client_version", "7"}}));
}

TEST_F(UpdateRunTest, APinnedManifestIsUsedWithoutAskingTheService) {
  // The pinned slot replaces the service's latest manifest entirely, so the run installs from it
  // with zero manifest requests.
  slots_->set(ManifestKind::Pinned, manifest());
  auto result = update({});
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->manifest, manifest());
  EXPECT_EQ(manifest_requests(), 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "app-1.2.3" / "bin" / "app"));
}

TEST_F(UpdateRunTest, AFailedDownloadFailsTheRunAndWithholdsTheInstallAnswers) {
  serve(manifest());
  // Only the module package fails, with a 404; the host package downloads normally.
  service_->set_fault(tests::update_service::package_path("spell.pkg"), {.status = 404});
  auto result = update({});
  ASSERT_FALSE(result);
  auto error = downcast_updater_error(result.error());
  ASSERT_TRUE(error);
  const auto* failed = error->get_if<UpdaterError::TaskFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->task.is<TaskKind::ModuleDownload>());

  const auto all = responses();
  ASSERT_FALSE(all.empty());
  for (const auto& response : all) {
    // No install progress or install metrics may reach the caller once a download failed; only
    // waits, download answers and the combined metrics.
    const Phase p = phase_of(response);
    EXPECT_TRUE(p == Phase::Waiting || p == Phase::Download || p == Phase::Combined);
  }
  const auto& combined =
      std::get<CombinedMetrics>(all.back().get_if<UpdaterResponse::Analytics>()->metrics->value);
  EXPECT_FALSE(combined.success);
  EXPECT_EQ(combined.download_duration_ms, 0u);
  EXPECT_EQ(combined.install_duration_ms, 0u);

  // The installs are back in their prepared state.
  auto hosts = get_hosts(open(), kHost);
  ASSERT_TRUE(hosts && *hosts);
  ASSERT_EQ((*hosts)->size(), 1u);
  EXPECT_EQ((**hosts)[0].install_state, InstallState::PendingInstall);
  EXPECT_FALSE((**hosts)[0].staging_complete);
  EXPECT_FALSE(std::filesystem::exists(root_ / "app-1.2.3"));
  // The host's own install had ended before the run failed; its staging
  // directory holds only the marker again.
  std::vector<std::string> staged;
  // After the rollback the staging tree holds nothing but the marker; the host files it had
  // received are gone.
  for (const auto& entry : std::filesystem::directory_iterator(root_ / ".app-1.2.3.installing"))
    staged.push_back(entry.path().filename().string());
  EXPECT_EQ(staged, std::vector<std::string>{".__quillar_updater_host_install_staging"});
}

TEST_F(UpdateRunTest, TheRunningHostIsNotReplaced) {
  serve(manifest());
  // The exe lies inside the tree this run would publish, so the run is refused before any answer
  // or package request.
  const auto exe = root_ / "app-1.2.3" / "bin" / "app";
  auto result = update({}, exe);
  ASSERT_FALSE(result);
  auto error = downcast_updater_error(result.error());
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->is<UpdaterError::InconsistentInstallerState>());
  EXPECT_EQ(error->get_if<UpdaterError::InconsistentInstallerState>()->error.display(),
            "Attempt to install host that is currently running. current_exe_path: " + exe.string() +
                " host_install_path: " + (root_ / "app-1.2.3").string());
  EXPECT_TRUE(responses().empty());
  EXPECT_EQ(package_requests(), 0u);
}

TEST_F(UpdateRunTest, TheQueryAnswersThePlanAndInstallsNothing) {
  // A plan query reads the manifest but installs nothing. Its single answer lists only the install
  // tasks, host first and then the module.
  serve(manifest(false));
  run_to_end(finished(query_update_plan(pool_, context(), UpdateOptions{})));
  const auto all = responses();
  ASSERT_EQ(all.size(), 1u);
  const auto* plan = all[0].get_if<UpdaterResponse::UpdatePlan>();
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->tasks.size(), 2u);
  EXPECT_TRUE(plan->tasks[0].is<TaskKind::HostInstall>());
  EXPECT_TRUE(plan->tasks[1].is<TaskKind::ModuleInstall>());
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root_ / "app-1.2.3"));
}

// refuse_running_host yields a false value when it refuses, hence the negation. Prefixes are
// compared by whole components: "app-1.0.9x" does not match "app-1.0.9". The symlinked path is
// refused because the link is followed to the same tree. An empty exe path is never refused.
TEST(RefuseRunningHost, ComparesWholeComponentsAndFollowsLinks) {
  tests::support::TempDir dir;
  const auto root = dir.path();
  std::filesystem::create_directories(root / "app-1.0.9" / "bin");
  std::filesystem::create_directories(root / "app-1.0.8");
  std::filesystem::create_directory_symlink(root / "app-1.0.9", root / "link");
  HostTaskIdentifier id;
  id.version = HostVersionIdentifier{kHost, {1, 0, 9}};
  const std::vector<TaskKind> plan{TaskKind{TaskKind::HostInstall{id}}};
  struct Case {
    std::filesystem::path exe;
    bool refused;
  };
  const std::vector<Case> cases = {{root / "app-1.0.9" / "bin" / "exe", true},
                                   {root / "app-1.0.9x" / "exe", false},
                                   {root / "app-1.0.8" / "exe", false},
                                   {root / "link" / "bin" / "exe", true},
                                   {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(!refuse_running_host(c.exe, root, plan), c.refused) << c.exe;
  }
  EXPECT_TRUE(path_starts_with("/r/app-1.0.9/exe", "/r/app-1.0.9"));
  EXPECT_FALSE(path_starts_with("/r/app-1.0.9x/exe", "/r/app-1.0.9"));
  // Empty and "." components name nothing; "/" is one of its own.
  EXPECT_TRUE(path_starts_with("/r//./app-1.0.9/", "/r/./app-1.0.9/."));
  // A leading "." is dropped, so a relative path still matches its relative prefix.
  EXPECT_TRUE(path_starts_with("./r/app-1.0.9", "r"));
  // A relative path never starts with an absolute one, since "/" is a component of its own.
  EXPECT_FALSE(path_starts_with("r/app-1.0.9", "/r"));
  // ".." is not collapsed, so this path keeps "r" and ".." as components and does not start with
  // "/app-1.0.9".
  EXPECT_FALSE(path_starts_with("/r/../app-1.0.9", "/app-1.0.9"));
}

}  // namespace
}  // namespace updater_client
