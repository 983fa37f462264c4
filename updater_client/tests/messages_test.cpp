/*
 * Exercises the message types the updater exchanges: how TaskKind compares and hashes, how each
 * UpdaterError variant prints, how errors move into and out of an ErrorChain, and the exact
 * diagnostic text of requests, responses and metrics. The shared constants and the two task
 * builders give every test the same identifiers. The form strings spell out each identifier's
 * exact debug text, so a change to one debug format shows up as failures in many expectations at
 * once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>

#include "updater_client/src/error.hpp"
#include "updater_client/src/metrics.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/task_kind.hpp"

namespace updater_client {
namespace {

using support::ErrorChain;

// Every task built below carries this host version, so kVersionForm is embedded in both task
// forms.
const HostVersionIdentifier kVersion{
    {HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64}, {1, 0, 9}};
// Must match debug_string of kVersion character for character; Rust-like struct and tuple syntax
// is the expected shape.
const std::string kVersionForm =
    "HostVersionIdentifier { host: HostIdentifier { name: APP, release_channel: STAVIK, "
    "platform: LINUX, arch: X64 }, version: HostVersionTriple(1, 0, 9) }";

// Host task from 1.0.8 to kVersion; the sha defaults to "ab", which kHostTaskForm expects, and
// only the url and sha vary between callers.
HostTaskIdentifier host_task(std::string url, std::string sha = "ab") {
  return {kVersion, HostVersionTriple{1, 0, 8}, std::move(sha), std::move(url)};
}

// Module "spell" at version 3 on kVersion with no from_version and sha "cd", matching the
// "from_version: None" and "cd" in kModuleTaskForm.
ModuleTaskIdentifier module_task(std::string url) {
  return {{{kVersion, "spell"}, 3}, std::nullopt, "cd", std::move(url)};
}

const std::string kHostTaskForm = "HostTaskIdentifier { version: " + kVersionForm +
                                  ", from_version: Some(HostVersionTriple(1, 0, 8)), "
                                  "package_sha256: \"ab\", url: \"https://h/host\" }";
const std::string kModuleTaskForm =
    "ModuleTaskIdentifier { version: ModuleVersionIdentifier { "
    "module: ModuleIdentifier { host_version: " +
    kVersionForm +
    ", name: \"spell\" }, version: 3 }, from_version: None, "
    "package_sha256: \"cd\", url: \"https://h/m\" }";

// Two HostInstall tasks with the same url compare and hash equal even when sha, from_version and
// version differ. Changing the variant (download, or module install) or the url makes them
// unequal.
TEST(TaskKind, EqualityAndHashLookAtVariantAndUrlOnly) {
  const TaskKind install{TaskKind::HostInstall{host_task("https://h/a", "11")}};
  HostTaskIdentifier other_fields = host_task("https://h/a", "22");
  other_fields.from_version.reset();
  other_fields.version.version = {9, 9, 9};
  const TaskKind same{TaskKind::HostInstall{other_fields}};
  const TaskKind download{TaskKind::HostDownload{host_task("https://h/a")}};
  const TaskKind other_url{TaskKind::HostInstall{host_task("https://h/b")}};

  EXPECT_EQ(install, same);
  EXPECT_EQ(std::hash<TaskKind>{}(install), std::hash<TaskKind>{}(same));
  EXPECT_NE(install, download);
  EXPECT_NE(install, other_url);
  EXPECT_NE((TaskKind{TaskKind::ModuleInstall{module_task("https://h/a")}}), install);

  // The set keeps install and download as two entries, and finding `same` shows that lookup goes
  // through both the hash and the equality above.
  std::unordered_set<TaskKind> held{install, download};
  EXPECT_EQ(held.size(), 2u);
  EXPECT_TRUE(held.contains(same));
  EXPECT_FALSE(held.contains(other_url));
}

// debug_string wraps the inner identifier's form in the variant name, e.g. "HostInstall(...)".
TEST(TaskKind, DiagnosticForms) {
  EXPECT_EQ(debug_string(TaskKind{TaskKind::HostInstall{host_task("https://h/host")}}),
            "HostInstall(" + kHostTaskForm + ")");
  EXPECT_EQ(debug_string(TaskKind{TaskKind::ModuleDownload{module_task("https://h/m")}}),
            "ModuleDownload(" + kModuleTaskForm + ")");
  // The accessors read through to the inner identifier whatever the variant: the url and the "cd"
  // sha come from module_task.
  const TaskKind copy = TaskKind{TaskKind::ModuleInstall{module_task("https://h/m")}};
  EXPECT_TRUE(copy.is_install());
  EXPECT_EQ(copy.url(), "https://h/m");
  EXPECT_EQ(copy.package_sha256(), "cd");
}

// For these variants display() and debug() give the same text, and no variant here reports causes
// of its own.
TEST(UpdaterError, DisplayEqualsDiagnosticForm) {
  const UpdaterError none = UpdaterError::no_current_version();
  EXPECT_EQ(none.display(), "NoCurrentVersion");
  EXPECT_EQ(none.debug(), "NoCurrentVersion");
  EXPECT_TRUE(none.causes().empty());

  const UpdaterError module = UpdaterError::no_such_module("sp\"ell\\");
  EXPECT_EQ(module.debug(), R"(NoSuchModule("sp\"ell\\"))");
  EXPECT_EQ(module.display(), module.debug());

  // Unlike NoSuchModule, this message is printed bare, without quotes or escaping.
  EXPECT_EQ(UpdaterError::inconsistent_installer_state(
                "unable to find installer metadata for currently installed host")
                .debug(),
            "InconsistentInstallerState(unable to find installer metadata for currently installed "
            "host)");
  // Patch prints the DeltaError's own debug form inside it.
  EXPECT_EQ(UpdaterError::patch(delta_update::DeltaError::missing_manifest()).debug(),
            "Patch(MissingManifest)");
}

// task_failed holds the inner error by shared pointer. The inner error is printed inline in
// debug(), not listed among causes().
TEST(UpdaterError, TaskFailedSharesItsInnerError) {
  const TaskKind task{TaskKind::HostInstall{host_task("https://h/host")}};
  auto inner = std::make_shared<const UpdaterError>(
      UpdaterError::patch(delta_update::DeltaError::patch_failed("bad \"hash\"")));
  const UpdaterError failed = UpdaterError::task_failed(task, inner);
  EXPECT_EQ(failed.debug(), "TaskFailed(HostInstall(" + kHostTaskForm +
                                R"(), Patch(PatchFailed("bad \"hash\""))))");
  const UpdaterError copy = failed;
  // Pointer equality proves that copying the outer error shares the same inner object rather than
  // duplicating it.
  EXPECT_EQ(copy.get_if<UpdaterError::TaskFailed>()->error.get(), inner.get());
  EXPECT_TRUE(failed.causes().empty());
}

// Other prints its chain's display, and causes() forwards the chain's causes below the top
// message.
TEST(UpdaterError, OtherShowsItsChainAndListsItsCauses) {
  const UpdaterError plain = UpdaterError::other(ErrorChain::msg("database is locked"));
  EXPECT_EQ(plain.debug(), "Other(database is locked)");
  EXPECT_TRUE(plain.causes().empty());

  // Each context() call becomes the new top, so "download failed" prints first. Causes are
  // numbered 0 and 1 going down to the root, "disk full".
  const UpdaterError nested = UpdaterError::other(
      ErrorChain::msg("disk full").context("writing package").context("download failed"));
  EXPECT_EQ(nested.debug(),
            "Other(download failed\n\nCaused by:\n    0: writing package\n    1: disk full)");
  EXPECT_EQ(nested.causes(), (std::vector<std::string>{"writing package", "disk full"}));

  // In a chain the error displays in its diagnostic form; for Other the
  // chain's causes continue below it.
  const ErrorChain chain = ErrorChain::from(nested);
  EXPECT_EQ(chain.display(), nested.debug());
  EXPECT_EQ(chain.causes(), nested.causes());
}

// The downcast finds an UpdaterError whether it sits at the top of the chain or under added
// context.
TEST(UpdaterError, DowncastTakesTheErrorOutOfAChain) {
  auto held = downcast_updater_error(ErrorChain::from(UpdaterError::no_such_module("m")));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->debug(), R"(NoSuchModule("m"))");

  auto under_context = downcast_updater_error(
      ErrorChain::from(UpdaterError::no_current_version()).context("reading versions"));
  ASSERT_TRUE(under_context);
  EXPECT_EQ(under_context->debug(), "NoCurrentVersion");

  // On a miss the chain comes back in error() unchanged, still with "outer" on top and "inner" as
  // its cause.
  auto plain = downcast_updater_error(ErrorChain::msg("inner").context("outer"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "outer");
  EXPECT_EQ(plain.error().causes(), std::vector<std::string>{"inner"});

  // A chain holding a different error type also misses, and that type can still be recovered from
  // the returned chain.
  auto foreign =
      downcast_updater_error(ErrorChain::from(delta_update::DeltaError::missing_manifest()));
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is<delta_update::DeltaError>());
}

// An UpdaterError at the top of the chain is returned as is; any other chain is wrapped as Other.
TEST(UpdaterError, FromChainAtTheResponseBoundary) {
  EXPECT_EQ(updater_error_from_chain(ErrorChain::from(UpdaterError::no_current_version())).debug(),
            "NoCurrentVersion");
  // A module install's package error is not wrapped as Patch.
  EXPECT_EQ(updater_error_from_chain(ErrorChain::from(delta_update::DeltaError::missing_manifest()))
                .debug(),
            "Other(MissingManifest)");
  // Operations that answer every failure as Other keep the chain unchanged.
  const UpdaterError other =
      UpdaterError::other(ErrorChain::from(UpdaterError::no_current_version()));
  // The wrapped chain shows through Other exactly as its display text.
  EXPECT_EQ(debug_string(UpdaterResponse{UpdaterResponse::Error{other}}),
            "Error(Other(NoCurrentVersion))");
}

// The map prints grammar before spell, in key order rather than the order given. The set timeout
// prints as Some(5000), and the untouched flags print as false.
TEST(Requests, DiagnosticForms) {
  UpdateOptions options;
  options.manifest_timeout_ms = 5000;
  options.force_modules = {{"spell", true}, {"grammar", false}};
  options.stream_install_progress = true;
  const std::string options_form =
      "UpdateOptions { manifest_timeout_ms: Some(5000), force_modules: {\"grammar\": false, "
      "\"spell\": true}, force_host: false, force_all_modules: false, skip_optional_update: "
      "false, stream_install_progress: true }";
  EXPECT_EQ(debug_string(options), options_form);
  // A request's options print as Some(...) when given and as None when absent, as for
  // QueryUpdatePlan.
  EXPECT_EQ(debug_string(UpdaterRequest{UpdaterRequest::UpdateToLatest{options}}),
            "UpdateToLatest(Some(" + options_form + "))");
  EXPECT_EQ(debug_string(UpdaterRequest{UpdaterRequest::QueryUpdatePlan{}}),
            "QueryUpdatePlan(None)");
  // Module names in requests are quoted and escaped like error names.
  EXPECT_EQ(debug_string(UpdaterRequest{UpdaterRequest::InstallModule{"sp\"ell", std::nullopt}}),
            R"(InstallModule("sp\"ell", None))");
  EXPECT_EQ(debug_string(UpdaterRequest{
                UpdaterRequest::SetManifests{std::nullopt, ManifestKind::KnownGood}}),
            "SetManifests(None, KnownGood)");
  EXPECT_EQ(debug_string(UpdaterRequest{UpdaterRequest::QueryCurrentVersion{}}),
            "QueryCurrentVersion");
  EXPECT_EQ(debug_string(UpdaterRequest{UpdaterRequest::CollectGarbage{}}), "CollectGarbage");
  EXPECT_EQ(debug_string(UpdaterRequest{UpdaterRequest::Ping{}}), "Ping");
}

// A name is forced only when mapped to true. A false entry and an unknown name stay unforced until
// force_all_modules, which then overrides the false for grammar.
TEST(Requests, ForcedModules) {
  UpdateOptions options;
  options.force_modules = {{"spell", true}, {"grammar", false}};
  EXPECT_TRUE(options.is_module_forced("spell"));
  EXPECT_FALSE(options.is_module_forced("grammar"));
  EXPECT_FALSE(options.is_module_forced("other"));
  options.force_all_modules = true;
  EXPECT_TRUE(options.is_module_forced("grammar"));
  // A copy keeps every entry.
  const std::optional<UpdateOptions> copy = options;
  EXPECT_EQ(copy->force_modules.size(), 2u);
}

// task_progress stores 0 bytes for an install task even when 4096 is passed. A download keeps its
// 1048576, and a progress report is never final.
TEST(Responses, InstallProgressNeverCountsBytes) {
  const TaskKind install{TaskKind::ModuleInstall{module_task("https://h/m")}};
  const TaskKind download{TaskKind::ModuleDownload{module_task("https://h/m")}};
  const auto install_report =
      UpdaterResponse::task_progress(install, {TaskState::Working{}}, 50.0, 4096);
  EXPECT_EQ(install_report.get_if<UpdaterResponse::TaskProgress>()->bytes_done, 0u);
  const auto download_report =
      UpdaterResponse::task_progress(download, {TaskState::Working{}}, 37.0, 1048576);
  // The percentage prints with one decimal, 37.0.
  EXPECT_EQ(debug_string(download_report),
            "TaskProgress(ModuleDownload(" + kModuleTaskForm + "), Working, 37.0, 1048576)");
  EXPECT_FALSE(download_report.is_final());
}

// Diagnostic forms of each response variant; an empty plan prints as "[]".
TEST(Responses, DiagnosticForms) {
  const TaskKind host_install{TaskKind::HostInstall{host_task("https://h/host")}};
  EXPECT_EQ(debug_string(UpdaterResponse{UpdaterResponse::UpdatePlan{}}), "UpdatePlan([])");
  EXPECT_EQ(debug_string(UpdaterResponse{UpdaterResponse::UpdatePlan{{host_install}}}),
            "UpdatePlan([HostInstall(" + kHostTaskForm + ")])");
  EXPECT_EQ(debug_string(UpdaterResponse{UpdaterResponse::Ok{}}), "Ok");
  EXPECT_EQ(
      debug_string(UpdaterResponse{UpdaterResponse::Error{UpdaterError::no_current_version()}}),
      "Error(NoCurrentVersion)");

  // A Failed state nests the whole TaskFailed error inside the progress report, and its percentage
  // prints as given, 42.5.
  const auto failed = UpdaterResponse::task_progress(
      host_install,
      {TaskState::Failed{UpdaterError::task_failed(
          host_install, std::make_shared<const UpdaterError>(
                            UpdaterError::patch(delta_update::DeltaError::missing_manifest())))}},
      42.5, 0);
  EXPECT_EQ(debug_string(failed), "TaskProgress(HostInstall(" + kHostTaskForm +
                                      "), Failed(TaskFailed(HostInstall(" + kHostTaskForm +
                                      "), Patch(MissingManifest))), 42.5, 0)");
  EXPECT_EQ(
      debug_string(UpdaterResponse::task_progress(host_install, {TaskState::Complete{}}, 100.0, 0)),
      "TaskProgress(HostInstall(" + kHostTaskForm + "), Complete, 100.0, 0)");
  EXPECT_EQ(debug_string(TaskState{TaskState::Waiting{}}), "Waiting");

  // ManifestInfo and VersionInfo embed their payload's own debug_string. Unlike task progress,
  // ManifestInfo is a final answer.
  Manifest manifest;
  manifest.host_updates.full = {{1, 0, 9}, "ab", std::nullopt, "u"};
  const UpdaterResponse info{UpdaterResponse::ManifestInfo{manifest}};
  EXPECT_EQ(debug_string(info), "ManifestInfo(" + debug_string(manifest) + ")");
  EXPECT_TRUE(info.is_final());

  HostCurrentVersions versions;
  versions.current_host = {1, 0, 9};
  EXPECT_EQ(debug_string(UpdaterResponse{UpdaterResponse::VersionInfo{versions}}),
            "VersionInfo(" + debug_string(versions) + ")");

  // Positional fields in the order update_id, download, install and total durations, then success;
  // analytics() wraps them as UpdaterMetricsCombined.
  CombinedMetrics combined{"id-1", 0, 0, 15, false};
  EXPECT_EQ(debug_string(UpdaterResponse::analytics({combined})),
            "Analytics(UpdaterMetricsCombined(CombinedMetrics { update_id: \"id-1\", "
            "download_duration_ms: 0, install_duration_ms: 0, total_duration_ms: 15, success: "
            "false }))");
}

TEST(Metrics, DiagnosticForms) {
  // Positional fields follow the printed order; the empty braces print as None for the optional
  // version fields.
  DownloadMetrics host_full{"host",    "id-1", 2048,         15, true,      Arch::ARMv7,
                            {1, 0, 9}, {},     std::nullopt, {}, Arch::X64, "cdn.example"};
  EXPECT_EQ(debug_string(UpdaterMetrics{host_full}),
            "UpdaterMetricsDownload(DownloadMetrics { name_target: \"host\", update_id: \"id-1\", "
            "size_bytes: 2048, duration_ms: 15, success: true, arch_target: ARMv7, "
            "host_version_target: HostVersionTriple(1, 0, 9), module_version_target: None, "
            "host_version_from: None, module_version_from: None, arch_from: X64, task_host: "
            "\"cdn.example\" })");

  // InstallMetrics has no size_bytes; its optional module and from-versions print as Some(...)
  // when given.
  InstallMetrics module_delta{
      "spell", "id-2",     7, false, Arch::UNIVERSAL, {1, 0, 9}, 3, HostVersionTriple{1, 0, 8},
      2,       Arch::ARM64};
  EXPECT_EQ(debug_string(UpdaterMetrics{module_delta}),
            "UpdaterMetricsInstall(InstallMetrics { name_target: \"spell\", update_id: \"id-2\", "
            "duration_ms: 7, success: false, arch_target: UNIVERSAL, host_version_target: "
            "HostVersionTriple(1, 0, 9), module_version_target: Some(3), host_version_from: "
            "Some(HostVersionTriple(1, 0, 8)), module_version_from: Some(2), arch_from: ARM64 })");

  EXPECT_EQ(debug_string(UpdaterMetrics{TransitionStatus{"id-3", "done"}}),
            "UpdaterMetricsTransitionStatus(TransitionStatus { update_id: \"id-3\", "
            "transition_status: \"done\" })");
  // Passing true switches to the multi-line form, with four-space indents and a trailing comma
  // after each field.
  EXPECT_EQ(debug_string(TransitionStatus{"i", "t"}, true),
            "TransitionStatus {\n    update_id: \"i\",\n    transition_status: \"t\",\n}");
}

// Conversions truncate toward zero and clamp negatives at zero.
TEST(Metrics, WholeMilliseconds) {
  using namespace std::chrono;
  // 2 s plus 999999 ns is 2000.999999 ms, which gives 2000; 1500 µs gives 1.
  EXPECT_EQ(whole_milliseconds(seconds(2) + nanoseconds(999'999)), 2000u);
  EXPECT_EQ(whole_milliseconds(microseconds(1500)), 1u);
  EXPECT_EQ(whole_milliseconds(nanoseconds(-5)), 0u);
  const auto start = steady_clock::time_point(seconds(100));
  EXPECT_EQ(duration_ms(start, start + milliseconds(250)), 250u);
  // An end before the start gives 0 instead of wrapping around.
  EXPECT_EQ(duration_ms(start + milliseconds(1), start), 0u);
}

}  // namespace
}  // namespace updater_client
