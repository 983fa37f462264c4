#pragma once

// The task executor of an update run: reports every task as waiting,
// prepares the installs, runs each install task (its download first) under
// two limits of four, holds the install tasks' answers, and records the
// completed installs or cleans up after the first failure. It ends with the
// held answers replayed in a fixed order and one CombinedMetrics record.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "support/error_chain.hpp"
#include "support/result.hpp"
#include "updater_client/src/api/client.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/install/download.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/settings.hpp"
#include "updater_client/src/task_kind.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The order in which a run's outcomes and held answers are taken: an
// outcome whose download failed first, then host installs, then module
// installs.
enum class TaskClass : std::uint8_t { DownloadFailed, HostInstall, ModuleInstall };

inline constexpr std::string_view kNoHostMetadata =
    "Can't find host metadata for completed install";
inline constexpr std::string_view kNoModuleMetadata =
    "Can't find module metadata for completed install";

struct RecordedResponse {
  MonotonicInstant recorded_at;
  TaskClass task_class = TaskClass::DownloadFailed;
  UpdaterResponse response;
};

// The held answers of a run's install tasks; the mutex is held only to
// append one entry or to take the whole list.
class ResponseRecorder {
 public:
  void record(TaskClass task_class, UpdaterResponse response);
  std::vector<RecordedResponse> take();

 private:
  std::mutex mutex_;
  std::vector<RecordedResponse> entries_;
};

// The callback an install task answers through: Working and Complete
// progress go straight to the operation when streaming, everything else is
// held in the recorder.
struct InstallTaskCallback {
  Responder responder;
  std::shared_ptr<ResponseRecorder> recorder;
  TaskClass task_class = TaskClass::DownloadFailed;
  bool stream_install_progress = false;

  void operator()(request_id id, UpdaterResponse response) const;
};

struct InstallSpan {
  MonotonicInstant started_at;
  MonotonicInstant finished_at;
};

struct RunTaskOutcome {
  MonotonicInstant ready_at;
  std::optional<support::ErrorChain> failure;
  TaskClass task_class = TaskClass::DownloadFailed;
  std::optional<InstallSpan> install_span;
};

// Sends the held answers: by class, then by the time they were recorded.
// After a failure, withholds Complete progress, Working progress of a task
// that completed, successful InstallMetrics and entries of a class above
// `limit`.
void replay_task_responses(ResponseRecorder& recorder, const Responder& responder, bool failed,
                           TaskClass limit);

// Sorts by class, then by end instant (finished_at, else ready_at); stable.
void sort_outcomes(std::vector<RunTaskOutcome>& outcomes);

struct RunDurations {
  std::chrono::steady_clock::duration download{};
  std::chrono::steady_clock::duration install{};
};

// The download duration, from `tasks_started_at` to the last outcome ready,
// when no download failed; the install duration, from the first install
// started to the last finished, when no outcome failed. Zero otherwise.
RunDurations outcome_durations(const std::vector<RunTaskOutcome>& outcomes,
                               MonotonicInstant tasks_started_at);

UpdaterResponse combined_timing(std::string update_id,
                                std::chrono::steady_clock::duration download_duration,
                                std::chrono::steady_clock::duration install_duration,
                                std::chrono::steady_clock::duration total_duration, bool success);

TaskKind clone_task_kind(const TaskKind& task);

// A random UUID version 4, hyphenated, in lower case.
std::string new_update_id();
// The id a run's metrics carry: the stored install id, else a new one.
std::string run_update_id(const Database& database);

// What execute_tasks is given besides the tasks.
struct ExecuteContext {
  BootstrapSettings settings;
  // The operation's install root.
  fs_utils::RootDir root;
  std::shared_ptr<const api::Client> client;
  api::Url base_url;
  Database database;
  Responder responder;
  Manifest manifest;
  UpdateOptions options;
  Arch arch_from = Arch::X86;
  // Makes the run's downloads in progress fail (the engine closing).
  std::stop_token stop{};
};

class AppliedManifests;

// After a run without failure: `hosts` with each host install's record
// marked staged and each module install's record Installed, with the
// manifest of its downloaded package (the one `applied` kept when the run
// applied it, else read from the package). A task whose record is missing
// fails with kNoHostMetadata or kNoModuleMetadata.
asio::awaitable<support::ChainResult<std::vector<Host>>> mark_completed_installs(
    support::BlockingPool& pool, fs_utils::RootDir root, std::vector<Host> hosts,
    std::vector<TaskKind> host_tasks, std::vector<TaskKind> module_tasks,
    std::shared_ptr<const AppliedManifests> applied = nullptr);

// `hosts` is the stored host state the run starts from; `tasks` are the
// install tasks in plan order.
asio::awaitable<support::ChainResult<void>> execute_tasks(support::BlockingPool& pool,
                                                          ExecuteContext context,
                                                          std::vector<Host> hosts,
                                                          std::vector<TaskKind> tasks);

}  // namespace updater_client
