// The parts of task execution that order and filter a run's answers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/blocking_pool.hpp"
#include "tests/support/run_to_end.hpp"
#include "updater_client/src/install/execute.hpp"
#include "updater_client/src/install/package_install.hpp"

namespace updater_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Only the URL is set, because describe prints nothing else of the task.
TaskKind host_install(std::string url) {
  HostTaskIdentifier id;
  id.url = std::move(url);
  return TaskKind{TaskKind::HostInstall{std::move(id)}};
}

TaskKind module_install(std::string url) {
  ModuleTaskIdentifier id;
  id.url = std::move(url);
  return TaskKind{TaskKind::ModuleInstall{std::move(id)}};
}

// Bytes done are always 0 here; describe prints only the state, the URL and the percent.
UpdaterResponse working(const TaskKind& task, double percent) {
  return UpdaterResponse::task_progress(task, TaskState{TaskState::Working{}}, percent, 0);
}
UpdaterResponse complete(const TaskKind& task) {
  return UpdaterResponse::task_progress(task, TaskState{TaskState::Complete{}}, 100, 0);
}
UpdaterResponse install_metrics(std::string name, bool success) {
  InstallMetrics metrics;
  metrics.name_target = std::move(name);
  metrics.success = success;
  return UpdaterResponse::analytics(UpdaterMetrics{std::move(metrics)});
}

// A response reduced to a short text: "W <url> <percent>", "C <url>", "M <name> <success>".
std::string describe(const UpdaterResponse& response) {
  if (const auto* progress = response.get_if<UpdaterResponse::TaskProgress>()) {
    if (progress->state.is<TaskState::Complete>()) return "C " + progress->task.url();
    // The cast truncates the percent, so 50.0 prints as "50".
    return "W " + progress->task.url() + " " + std::to_string(static_cast<int>(progress->percent));
  }
  // Any response other than progress must be analytics carrying InstallMetrics; for these tests
  // that is the only other kind sent.
  const auto& metrics =
      std::get<InstallMetrics>(response.get_if<UpdaterResponse::Analytics>()->metrics->value);
  return "M " + metrics.name_target + (metrics.success ? " ok" : " failed");
}

struct Sent {
  std::vector<std::string> texts;
  Responder responder() {
    // Every answer must arrive with the responder's id 9, whatever id the code under test passed
    // along, and the callback captures this, so a Sent must outlive its responder's uses.
    ResponseCallback callback = [this](request_id id, UpdaterResponse response) {
      EXPECT_EQ(id, 9u);
      texts.push_back(describe(response));
    };
    return Responder{std::make_shared<const ResponseCallback>(std::move(callback)), 9};
  }
};

// Module answers recorded first, then host answers: replayed by class.
void record_run(ResponseRecorder& recorder) {
  const auto host = host_install("h");
  const auto module = module_install("m");
  recorder.record(TaskClass::ModuleInstall, working(module, 0));
  recorder.record(TaskClass::HostInstall, working(host, 0));
  recorder.record(TaskClass::ModuleInstall, complete(module));
  recorder.record(TaskClass::ModuleInstall, install_metrics("spell", true));
  recorder.record(TaskClass::HostInstall, working(host, 50));
  recorder.record(TaskClass::HostInstall, install_metrics("host", false));
}

// With no failure every recorded answer is sent: all host answers first, then all module answers,
// each class in the order it was recorded.
TEST(ReplayTaskResponses, WithoutFailureEverythingIsSentHostsFirst) {
  ResponseRecorder recorder;
  record_run(recorder);
  Sent sent;
  // The limit DownloadFailed would send nothing after a failure, yet here everything goes, so the
  // limit only applies when failed is true.
  replay_task_responses(recorder, sent.responder(), false, TaskClass::DownloadFailed);
  EXPECT_EQ(sent.texts, (std::vector<std::string>{"W h 0", "W h 50", "M host failed", "W m 0",
                                                  "C m", "M spell ok"}));
  Sent again;
  // The first replay drains the recorder, so a second one sends nothing.
  replay_task_responses(recorder, again.responder(), false, TaskClass::ModuleInstall);
  EXPECT_TRUE(again.texts.empty());
}

TEST(ReplayTaskResponses, AfterAFailureTheLimitAndTheWithholdingRulesApply) {
  struct Case {
    TaskClass limit;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {TaskClass::DownloadFailed, {}},
      {TaskClass::HostInstall, {"W h 0", "W h 50", "M host failed"}},
      // The module completed: its Working, Complete and successful metrics go.
      {TaskClass::ModuleInstall, {"W h 0", "W h 50", "M host failed"}},
  };
  for (const auto& c : cases) {
    ResponseRecorder recorder;
    record_run(recorder);
    const auto other = module_install("m2");
    recorder.record(TaskClass::ModuleInstall, working(other, 10));
    Sent sent;
    replay_task_responses(recorder, sent.responder(), true, c.limit);
    auto expected = c.expected;
    // m2 never completed, so its Working answer is kept once the module class falls within the
    // limit.
    if (c.limit == TaskClass::ModuleInstall) expected.push_back("W m2 10");
    EXPECT_EQ(sent.texts, expected) << "limit " << static_cast<int>(c.limit);
  }
}

// ready_ms is when the download finished; the install span runs from that instant to finished_ms,
// and without finished_ms the task has no span.
RunTaskOutcome outcome(TaskClass task_class, int ready_ms, std::optional<int> finished_ms,
                       bool failed = false) {
  const MonotonicInstant zero{};
  RunTaskOutcome out{zero + milliseconds(ready_ms), std::nullopt, task_class, std::nullopt};
  if (finished_ms)
    out.install_span =
        InstallSpan{zero + milliseconds(ready_ms), zero + milliseconds(*finished_ms)};
  if (failed) out.failure = support::ErrorChain::msg("failed at " + std::to_string(ready_ms));
  return out;
}

TEST(OutcomeSort, ByClassThenEndInstantKeepingCreationOrder) {
  constexpr TaskClass kFailed = TaskClass::DownloadFailed;
  constexpr TaskClass kHost = TaskClass::HostInstall;
  constexpr TaskClass kModule = TaskClass::ModuleInstall;
  // The two module outcomes both end at 5 ms; the stable order keeps the successful one, created
  // first, ahead of the failed one, as the last two checks show.
  std::vector<RunTaskOutcome> outcomes = {outcome(kModule, 1, 5), outcome(kHost, 1, 9),
                                          outcome(kFailed, 7, {}), outcome(kHost, 2, 3),
                                          outcome(kModule, 0, 5, true)};
  sort_outcomes(outcomes);
  std::vector<std::pair<int, long>> keys;
  for (const auto& o : outcomes) {
    // The end instant is when the install finished, or when the download was ready if there was no
    // install.
    const auto end = o.install_span ? o.install_span->finished_at : o.ready_at;
    keys.emplace_back(static_cast<int>(o.task_class),
                      std::chrono::duration_cast<milliseconds>(end.time_since_epoch()).count());
  }
  // Classes compare as DownloadFailed 0, HostInstall 1 and ModuleInstall 2.
  EXPECT_EQ(keys, (std::vector<std::pair<int, long>>{{0, 7}, {1, 3}, {1, 9}, {2, 5}, {2, 5}}));
  EXPECT_FALSE(outcomes[3].failure);
  EXPECT_TRUE(outcomes[4].failure);
}

TEST(OutcomeDurations, DownloadAndInstallSpans) {
  const MonotonicInstant start = MonotonicInstant{} + milliseconds(1);
  std::vector<RunTaskOutcome> ok = {outcome(TaskClass::HostInstall, 4, 10),
                                    outcome(TaskClass::ModuleInstall, 6, 8)};
  sort_outcomes(ok);
  auto durations = outcome_durations(ok, start);
  // 5 ms is the latest ready instant, 6, less the start at 1.
  EXPECT_EQ(durations.download, milliseconds(5));
  // 6 ms is the latest finish, 10, less the earliest ready instant, 4.
  EXPECT_EQ(durations.install, milliseconds(6));

  // A failed download zeroes the download duration; any failure the install one.
  std::vector<RunTaskOutcome> failed = {outcome(TaskClass::HostInstall, 4, 10),
                                        outcome(TaskClass::DownloadFailed, 6, {}, true)};
  sort_outcomes(failed);
  durations = outcome_durations(failed, start);
  EXPECT_EQ(durations.download, nanoseconds(0));
  EXPECT_EQ(durations.install, nanoseconds(0));

  // Ready before the tasks started counts as zero.
  std::vector<RunTaskOutcome> early = {outcome(TaskClass::HostInstall, 0, 2)};
  // Ready at 0 ms is before the start at 1 ms, and the negative difference is reported as zero.
  durations = outcome_durations(early, start);
  EXPECT_EQ(durations.download, nanoseconds(0));
}

TEST(CombinedTiming, WholeMillisecondsTruncated) {
  auto response =
      combined_timing("id-1", nanoseconds(2'999'999),
                      std::chrono::seconds(3) + nanoseconds(1'500'000), nanoseconds(999'999), true);
  const auto* analytics = response.get_if<UpdaterResponse::Analytics>();
  ASSERT_NE(analytics, nullptr);
  EXPECT_EQ(std::get<CombinedMetrics>(analytics->metrics->value),
            (CombinedMetrics{"id-1", 2, 3001, 0, true}));
}

TEST(InstallTaskCallback, StreamsOnlyWorkingAndCompleteWhenAsked) {
  // Without streaming every answer is held in the recorder; with streaming Working and Complete
  // are also sent at once, and the metrics are only held.
  for (const bool stream : {false, true}) {
    auto recorder = std::make_shared<ResponseRecorder>();
    Sent sent;
    InstallTaskCallback callback{sent.responder(), recorder, TaskClass::HostInstall, stream};
    const auto host = host_install("h");
    // The id 3 given here is not what is sent; the Sent callback checks for the responder's id 9.
    callback(3, working(host, 10));
    callback(3, complete(host));
    callback(3, install_metrics("host", true));
    const auto held = recorder->take();
    if (stream) {
      EXPECT_EQ(sent.texts, (std::vector<std::string>{"W h 10", "C h"}));
      ASSERT_EQ(held.size(), 1u);
    } else {
      EXPECT_TRUE(sent.texts.empty());
      ASSERT_EQ(held.size(), 3u);
    }
    // Every held answer is tagged with the class the callback was built with, for the later
    // replay.
    for (const auto& entry : held) EXPECT_EQ(entry.task_class, TaskClass::HostInstall);
  }
}

// Records of the run's installs that went missing before they could be
// marked complete. Nothing is read from disk before the record is found.
TEST(MarkCompletedInstalls, ARecordMissingForACompletedInstallIsNamed) {
  const HostIdentifier line{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64};
  const HostVersionIdentifier host_version{line, {1, 2, 3}};
  HostTaskIdentifier host_id;
  host_id.version = host_version;
  ModuleTaskIdentifier module_id;
  module_id.version = ModuleVersionIdentifier{ModuleIdentifier{host_version, "spell"}, 4};
  const TaskKind host_task{TaskKind::HostInstall{host_id}};
  const TaskKind module_task{TaskKind::ModuleInstall{module_id}};
  Host host_without_module;
  host_without_module.host_version = host_version;

  struct Case {
    const char* name;
    std::vector<Host> hosts;
    std::vector<TaskKind> host_tasks;
    std::vector<TaskKind> module_tasks;
    const char* message;
  };
  // Each case fails during the lookup, so the error shown is exactly the message for the missing
  // record.
  const Case cases[] = {
      {"host install without its host",
       {},
       {host_task},
       {},
       "Can't find host metadata for completed install"},
      {"module install without its host",
       {},
       {},
       {module_task},
       "Can't find host metadata for completed install"},
      {"module install without its module",
       {host_without_module},
       {},
       {module_task},
       "Can't find module metadata for completed install"},
  };
  support::BlockingPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The root directory is real, yet these cases fail before any read from it.
    auto marked = tests::support::run_to_end(mark_completed_installs(
        pool, *fs_utils::RootDir::open("/"), c.hosts, c.host_tasks, c.module_tasks));
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().display(), c.message);
  }
}

// The run records the manifest its package application kept for a package,
// without reading that package again; a package it did not apply is read.
TEST(MarkCompletedInstalls, RecordsTheManifestsTheRunApplied) {
  const HostIdentifier line{HostName::APP, ReleaseChannel::STAVIK, Platform::LINUX, Arch::X64};
  const HostVersionIdentifier host_version{line, {1, 2, 3}};
  HostTaskIdentifier host_id;
  host_id.version = host_version;
  // The hashes only need to differ and have a hash's length; they are the keys AppliedManifests
  // looks up.
  host_id.package_sha256 = std::string(64, 'a');
  ModuleTaskIdentifier module_id;
  module_id.version = ModuleVersionIdentifier{ModuleIdentifier{host_version, "spell"}, 4};
  module_id.package_sha256 = std::string(64, 'b');
  Host host;
  host.host_version = host_version;
  Module module;
  module.module_version = module_id.version;
  host.modules.push_back(module);
  delta_update::Manifest host_files;
  host_files.manifest_version = 7;
  delta_update::Manifest module_files;
  module_files.manifest_version = 8;
  const delta_update::SharedManifest host_manifest(host_files);
  const delta_update::SharedManifest module_manifest(module_files);
  auto applied = std::make_shared<AppliedManifests>();
  // Manifests are kept by package hash, the same key the task identifiers carry.
  applied->keep(host_id.package_sha256, host_manifest);
  applied->keep(module_id.package_sha256, module_manifest);

  support::BlockingPool pool;
  auto marked = tests::support::run_to_end(mark_completed_installs(
      pool, *fs_utils::RootDir::open("/"), {host}, {TaskKind{TaskKind::HostInstall{host_id}}},
      {TaskKind{TaskKind::ModuleInstall{module_id}}}, applied));
  ASSERT_TRUE(marked) << marked.error().display();
  // The module is recorded inside its host, so a single host comes back.
  ASSERT_EQ(marked->size(), 1u);
  const Host& recorded = marked->front();
  EXPECT_TRUE(recorded.staging_complete);
  ASSERT_TRUE(recorded.distro_manifest);
  // Comparing addresses proves the recorded manifest is the very object the run kept, not one read
  // again.
  EXPECT_EQ(&*recorded.distro_manifest, &*host_manifest);
  ASSERT_EQ(recorded.modules.size(), 1u);
  EXPECT_EQ(recorded.modules[0].install_state, InstallState::Installed);
  ASSERT_TRUE(recorded.modules[0].distro_manifest);
  EXPECT_EQ(&*recorded.modules[0].distro_manifest, &*module_manifest);

  // Without them the packages themselves are read, and there are none.
  auto unread = tests::support::run_to_end(mark_completed_installs(
      pool, *fs_utils::RootDir::open("/"), {host}, {TaskKind{TaskKind::HostInstall{host_id}}}, {},
      std::make_shared<AppliedManifests>()));
  EXPECT_FALSE(unread);
}

}  // namespace
}  // namespace updater_client
