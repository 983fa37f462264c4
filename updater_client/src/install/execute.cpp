/*
 * Runs one update's tasks. It announces every task as Waiting and prepares the install trees, then
 * starts one runner per install. Each runner first fetches its install's package, if the run
 * derived a download for it, under a limit of four downloads, and then installs under a limit of
 * four installs. Download answers go straight to the responder, while install answers are held in
 * a ResponseRecorder (unless install progress is streamed) and replayed by class and time once the
 * outcome is known. The runners' outcomes fold into the first failure plus download and install
 * durations. A successful run then marks and writes the hosts with their manifests, and a failed
 * run is cleaned up.
 */
#include "updater_client/src/install/execute.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "delta_update/src/lib/manifest.hpp"
#include "support/fifo_semaphore.hpp"
#include "support/join_set.hpp"
#include "support/os/uuid.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/db/transaction.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/install/package_install.hpp"
#include "updater_client/src/install/plan.hpp"
#include "updater_client/src/install/prepare.hpp"
#include "updater_client/src/metrics.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

using support::ErrorChain;
using Clock = std::chrono::steady_clock;

void ResponseRecorder::record(TaskClass task_class, UpdaterResponse response) {
  // The time is taken before the lock, so recorded_at is when the answer arrived rather than when
  // the lock was won; the replay sorts by it.
  RecordedResponse entry{Clock::now(), task_class, std::move(response)};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<RecordedResponse> ResponseRecorder::take() {
  std::lock_guard lock(mutex_);
  // Leaves the recorder empty, so each held answer is replayed at most once.
  return std::exchange(entries_, {});
}

void InstallTaskCallback::operator()(request_id, UpdaterResponse response) const {
  // With streaming on, Working and Complete progress is sent at once and never recorded. Waiting
  // and Failed progress and all other answers are still held.
  if (stream_install_progress) {
    if (const auto* progress = response.get_if<UpdaterResponse::TaskProgress>()) {
      if (progress->state.is<TaskState::Working>() || progress->state.is<TaskState::Complete>()) {
        responder.send(UpdaterResponse::task_progress(clone_task_kind(progress->task),
                                                      progress->state, progress->percent,
                                                      progress->bytes_done));
        return;
      }
    }
  }
  recorder->record(task_class, std::move(response));
}

namespace {

// complete selects which state matches: true for Complete, false for Working. Answers that are not
// progress never match.
bool is_progress_in(const UpdaterResponse& response, bool complete) {
  const auto* progress = response.get_if<UpdaterResponse::TaskProgress>();
  if (!progress) return false;
  return complete ? progress->state.is<TaskState::Complete>()
                  : progress->state.is<TaskState::Working>();
}

bool is_successful_install_metrics(const UpdaterResponse& response) {
  const auto* analytics = response.get_if<UpdaterResponse::Analytics>();
  if (!analytics || !analytics->metrics) return false;
  const auto* install = std::get_if<InstallMetrics>(&analytics->metrics->value);
  return install && install->success;
}

}  // namespace

void replay_task_responses(ResponseRecorder& recorder, const Responder& responder, bool failed,
                           TaskClass limit) {
  std::vector<RecordedResponse> entries = recorder.take();
  std::unordered_set<TaskKind> completed;
  // Completions are collected over all entries before any class filter, so in the next pass the
  // Working answers of any task that completed can be dropped.
  if (failed) {
    for (const auto& entry : entries) {
      if (is_progress_in(entry.response, true))
        completed.insert(entry.response.get_if<UpdaterResponse::TaskProgress>()->task);
    }
  }
  // Sorts by class, then by arrival time; entries with equal keys keep the order in which they
  // were recorded.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.task_class != b.task_class) return a.task_class < b.task_class;
    return a.recorded_at < b.recorded_at;
  });
  // Without a failure every entry is sent in sorted order. After a failure, classes above limit
  // are dropped, as are Complete progress, successful install metrics and the Working progress of
  // completed tasks, so the replay shows no task of the failed run as done.
  for (auto& entry : entries) {
    if (failed) {
      if (entry.task_class > limit) continue;
      if (is_progress_in(entry.response, true)) continue;
      if (is_successful_install_metrics(entry.response)) continue;
      if (is_progress_in(entry.response, false) &&
          completed.contains(entry.response.get_if<UpdaterResponse::TaskProgress>()->task))
        continue;
    }
    responder.send(std::move(entry.response));
  }
}

namespace {

MonotonicInstant end_instant(const RunTaskOutcome& outcome) {
  // An outcome ends when its install finished, or, if it never installed, at its ready_at.
  return outcome.install_span ? outcome.install_span->finished_at : outcome.ready_at;
}

Clock::duration non_negative(Clock::duration d) {
  return d < Clock::duration::zero() ? Clock::duration::zero() : d;
}

}  // namespace

void sort_outcomes(std::vector<RunTaskOutcome>& outcomes) {
  // Orders by task class, then by end time; ties keep their previous order.
  std::stable_sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) {
    if (a.task_class != b.task_class) return a.task_class < b.task_class;
    return end_instant(a) < end_instant(b);
  });
}

RunDurations outcome_durations(const std::vector<RunTaskOutcome>& outcomes,
                               MonotonicInstant tasks_started_at) {
  RunDurations durations;
  // An empty run keeps RunDurations' defaults.
  if (outcomes.empty()) return durations;
  const bool all_downloaded = std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) {
    return o.task_class != TaskClass::DownloadFailed;
  });
  // The download duration is measured only if no download failed: from tasks_started_at to the
  // latest ready_at.
  if (all_downloaded) {
    MonotonicInstant latest = outcomes.front().ready_at;
    for (const auto& o : outcomes) latest = std::max(latest, o.ready_at);
    durations.download = non_negative(latest - tasks_started_at);
  }
  const bool none_failed = std::none_of(outcomes.begin(), outcomes.end(),
                                        [](const auto& o) { return o.failure.has_value(); });
  // The install duration is measured only if no outcome failed: from the earliest install start to
  // the latest finish. Spans of 2–5 and 1–3 run from 1 to 5, a duration of 4.
  if (none_failed) {
    std::vector<InstallSpan> spans;
    for (const auto& o : outcomes)
      if (o.install_span) spans.push_back(*o.install_span);
    if (!spans.empty()) {
      std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        if (a.started_at != b.started_at) return a.started_at < b.started_at;
        return a.finished_at < b.finished_at;
      });
      // The sort only brings the earliest start to the front; the latest finish is scanned
      // separately because it need not belong to that span.
      MonotonicInstant latest = spans.front().finished_at;
      for (const auto& s : spans) latest = std::max(latest, s.finished_at);
      durations.install = non_negative(latest - spans.front().started_at);
    }
  }
  return durations;
}

UpdaterResponse combined_timing(std::string update_id, Clock::duration download_duration,
                                Clock::duration install_duration, Clock::duration total_duration,
                                bool success) {
  CombinedMetrics metrics;
  metrics.update_id = std::move(update_id);
  metrics.download_duration_ms = whole_milliseconds(download_duration);
  metrics.install_duration_ms = whole_milliseconds(install_duration);
  metrics.total_duration_ms = whole_milliseconds(total_duration);
  metrics.success = success;
  return UpdaterResponse::analytics(UpdaterMetrics{std::move(metrics)});
}

TaskKind clone_task_kind(const TaskKind& task) { return task; }

std::string new_update_id() { return support::os::random_uuid(); }

std::string run_update_id(const Database& database) {
  // The install id is only the metrics' id: a failed read falls back to a
  // new id, as an absent one does, and the run goes on.
  auto stored = get_install_id(database.lock());
  // stored is a result holding an optional id; only a read that succeeded and found an id is used.
  if (stored && *stored) return std::move(**stored);
  return new_update_id();
}

namespace {

using SharedExecuteContext = std::shared_ptr<const ExecuteContext>;

// A run's tasks by role: the downloads the installs need, and the installs
// by kind, each in plan order.
struct RunTasks {
  std::vector<TaskKind> downloads;
  std::vector<TaskKind> host_tasks;
  std::vector<TaskKind> module_tasks;
};

RunTasks split_tasks(const ExecuteContext& context, const std::vector<TaskKind>& tasks) {
  RunTasks run;
  // A task yields a download only if derive_download_task returns one for it.
  for (const auto& task : tasks) {
    if (auto download = derive_download_task(context.options, context.root, task))
      run.downloads.push_back(std::move(*download));
  }
  for (const auto& task : tasks)
    (task.is<TaskKind::HostInstall>() ? run.host_tasks : run.module_tasks).push_back(task);
  return run;
}

TaskClass class_of(const TaskKind& install) {
  return install.is<TaskKind::HostInstall>() ? TaskClass::HostInstall : TaskClass::ModuleInstall;
}

// What every runner of one execute_tasks call shares.
struct RunShared {
  support::BlockingPool* pool = nullptr;
  Responder responder;
  std::vector<TaskKind> downloads;
  std::vector<TaskKind> host_tasks;
  // The two FIFO semaphores are separate, and a runner releases its download permit before asking
  // for an install permit, so downloads and installs each run at most four at a time across all
  // runners.
  support::FifoSemaphore download_permits{4};
  support::FifoSemaphore install_permits{4};
  // Shared by every install's callback and replayed once the run ends.
  std::shared_ptr<ResponseRecorder> recorder = std::make_shared<ResponseRecorder>();
  std::optional<DownloadContext> download_context;
  std::optional<InstallContext> install_context;
  bool stream_install_progress = false;
};

// Matches a download to an install by package hash and by version of the matching kind: a host
// download for a host install, a module download for a module install.
bool same_download(const TaskKind& download, const TaskKind& install) {
  if (download.package_sha256() != install.package_sha256()) return false;
  if (const auto* host = install.get_if<TaskKind::HostInstall>()) {
    const auto* d = download.get_if<TaskKind::HostDownload>();
    return d && d->id.version == host->id.version;
  }
  const auto* module = install.get_if<TaskKind::ModuleInstall>();
  const auto* d = download.get_if<TaskKind::ModuleDownload>();
  return module && d && d->id.version == module->id.version;
}

asio::awaitable<support::ChainResult<void>> run_one(std::shared_ptr<RunShared> shared,
                                                    TaskKind task, Responder responder,
                                                    bool host_installed_in_run) {
  // Download tasks go to download_package and all others to install_package; host_installed_in_run
  // is used only by installs.
  if (task.is_download())
    co_return co_await download_package(*shared->pool, std::move(task), std::move(responder),
                                        *shared->download_context);
  co_return co_await install_package(*shared->pool, std::move(task), std::move(responder),
                                     *shared->install_context, host_installed_in_run);
}

// Runs the tasks, at most four at a time, and waits for all of them; the
// first failure in order of completion, the others dropped.
asio::awaitable<support::ChainResult<void>> run_tasks(std::shared_ptr<RunShared> shared,
                                                      std::vector<TaskKind> tasks,
                                                      Responder responder,
                                                      bool host_installed_in_run) {
  constexpr std::size_t kLimit = 4;
  support::JoinSet<support::ChainResult<void>> running(co_await asio::this_coro::executor);
  std::optional<ErrorChain> failure;
  std::size_t next = 0;
  for (;;) {
    // Fills free slots up to kLimit. Each join frees a slot for the next task, and join_next
    // yields nothing only once the set is empty.
    while (next < tasks.size() && running.size() < kLimit) {
      auto job = run_one(shared, tasks[next++], responder, host_installed_in_run);
      running.spawn(std::move(job));
    }
    auto joined = co_await running.join_next();
    if (!joined) break;
    // Later failures are still awaited but not kept.
    if (!joined->value && !failure) failure = std::move(joined->value.error());
  }
  if (failure) co_return support::fail(std::move(*failure));
  co_return support::ChainResult<void>{};
}

asio::awaitable<support::ChainResult<RunTaskOutcome>> run_task(std::shared_ptr<RunShared> shared,
                                                               TaskKind task) {
  // The run's download for this install, if any, is fetched before installing, and the download
  // permit is held only for the transfer.
  const auto download = std::find_if(shared->downloads.begin(), shared->downloads.end(),
                                     [&](const TaskKind& d) { return same_download(d, task); });
  if (download != shared->downloads.end()) {
    auto permit = co_await shared->download_permits.acquire();
    // A permit that cannot be acquired fails the runner itself, which fold_outcomes turns into the
    // run's failure with durations left at their defaults.
    if (!permit) co_return support::fail(ErrorChain::from(permit.error()));
    std::vector<TaskKind> list{*download};
    // Download answers use the run's own responder, so they are sent at once and never recorded.
    auto downloaded = co_await run_tasks(shared, std::move(list), shared->responder, false);
    permit->release();
    // A failed download gives a DownloadFailed outcome with no install span. The runner itself
    // still succeeds, so this failure is folded together with the others.
    if (!downloaded) {
      RunTaskOutcome outcome{Clock::now(), std::move(downloaded.error()), TaskClass::DownloadFailed,
                             std::nullopt};
      co_return outcome;
    }
  }
  // ready_at is taken before waiting for an install permit, so time spent queued counts toward the
  // download duration, not the install duration.
  const MonotonicInstant ready_at = Clock::now();
  auto permit = co_await shared->install_permits.acquire();
  if (!permit) co_return support::fail(ErrorChain::from(permit.error()));
  const MonotonicInstant started_at = Clock::now();

  const TaskClass task_class = class_of(task);
  bool host_installed_in_run = false;
  // A module install is told whether this run also installs its host version.
  if (const auto* module = task.get_if<TaskKind::ModuleInstall>()) {
    const auto& host_version = module->id.version.module.host_version;
    host_installed_in_run =
        std::any_of(shared->host_tasks.begin(), shared->host_tasks.end(), [&](const TaskKind& h) {
          return h.get_if<TaskKind::HostInstall>()->id.version == host_version;
        });
  }
  // Install answers pass through a callback that records them under this task's class, keeping the
  // run's request id.
  InstallTaskCallback callback{shared->responder, shared->recorder, task_class,
                               shared->stream_install_progress};
  Responder install_responder{std::make_shared<const ResponseCallback>(std::move(callback)),
                              shared->responder.id};
  std::vector<TaskKind> list{task};
  auto installed = co_await run_tasks(shared, std::move(list), std::move(install_responder),
                                      host_installed_in_run);
  const MonotonicInstant finished_at = Clock::now();
  permit->release();
  // The outcome itself is always a success. An install failure travels in outcome.failure, so the
  // span and timing are kept.
  RunTaskOutcome outcome{ready_at, std::nullopt, task_class, InstallSpan{started_at, finished_at}};
  if (!installed) outcome.failure = std::move(installed.error());
  co_return outcome;
}

// Every task Waiting, the downloads first.
void announce(const Responder& responder, const RunTasks& run, const std::vector<TaskKind>& tasks) {
  for (const auto& task : run.downloads)
    responder.send(UpdaterResponse::task_progress(clone_task_kind(task),
                                                  TaskState{TaskState::Waiting{}}, 0.0, 0));
  for (const auto& task : tasks)
    responder.send(UpdaterResponse::task_progress(clone_task_kind(task),
                                                  TaskState{TaskState::Waiting{}}, 0.0, 0));
}

std::shared_ptr<RunShared> share_run(support::BlockingPool& pool, const ExecuteContext& context,
                                     const RunTasks& run, const std::string& update_id,
                                     std::shared_ptr<const StagedTrees> staged) {
  const fs_utils::RootDir& root = context.root;
  auto shared = std::make_shared<RunShared>();
  shared->pool = &pool;
  shared->responder = context.responder;
  shared->downloads = run.downloads;
  shared->host_tasks = run.host_tasks;
  // The DownloadContext gets a new DownloadReservations of its own, so free-space checks count
  // only this run's downloads.
  shared->download_context.emplace(DownloadContext{root, context.client, context.base_url,
                                                   update_id, context.arch_from, context.stop});
  shared->install_context.emplace(InstallContext{
      root, std::move(staged), update_id, context.arch_from, std::make_shared<AppliedManifests>()});
  shared->stream_install_progress = context.options.stream_install_progress;
  return shared;
}

// One runner per install, host installs first; the results once all ended.
asio::awaitable<std::vector<support::ChainResult<RunTaskOutcome>>> spawn_runners(
    std::shared_ptr<RunShared> shared, RunTasks run) {
  support::JoinSet<support::ChainResult<RunTaskOutcome>> runners(
      co_await asio::this_coro::executor);
  // Host runners are spawned before module runners.
  for (const auto& task : run.host_tasks) {
    auto runner = run_task(shared, task);
    runners.spawn(std::move(runner));
  }
  for (const auto& task : run.module_tasks) {
    auto runner = run_task(shared, task);
    runners.spawn(std::move(runner));
  }
  co_return co_await runners.join_all();
}

struct FoldedOutcomes {
  std::optional<ErrorChain> failure;
  RunDurations durations;
};

// The first runner that could not run its task fails the run, and the
// durations stay zero; otherwise the first failed outcome in sorted order.
FoldedOutcomes fold_outcomes(std::vector<support::ChainResult<RunTaskOutcome>> ended,
                             MonotonicInstant tasks_started_at) {
  FoldedOutcomes folded;
  std::vector<RunTaskOutcome> outcomes;
  for (auto& result : ended) {
    if (!result) {
      if (!folded.failure) folded.failure = std::move(result.error());
      continue;
    }
    outcomes.push_back(std::move(*result));
  }
  if (folded.failure) return folded;
  sort_outcomes(outcomes);
  folded.durations = outcome_durations(outcomes, tasks_started_at);
  // In sorted order, the first failure found is the earliest-ending one of the first class that
  // has a failure.
  for (auto& outcome : outcomes) {
    if (outcome.failure) {
      folded.failure = std::move(outcome.failure);
      break;
    }
  }
  return folded;
}

// The task a failure names, when it holds UpdaterError TaskFailed.
std::optional<TaskKind> failed_task(const ErrorChain& failure) {
  auto error = downcast_updater_error(failure);
  if (!error) return std::nullopt;
  const auto* failed = error->get_if<UpdaterError::TaskFailed>();
  if (!failed) return std::nullopt;
  return failed->task;
}

// The highest class whose held answers are replayed after `failed`.
TaskClass replay_limit(const std::optional<TaskKind>& failed) {
  // A failed host install replays up to its own class, and a failed module install up to its own.
  // A failed download, or a failure that names no task, replays only up to DownloadFailed.
  if (failed && failed->is<TaskKind::HostInstall>()) return TaskClass::HostInstall;
  if (failed && failed->is<TaskKind::ModuleInstall>()) return TaskClass::ModuleInstall;
  return TaskClass::DownloadFailed;
}

// After a failed download the records are prepared again; after a failed
// host install the trees of the run's module installs are removed. Neither
// changes the run's answer.
asio::awaitable<void> clean_up_after_failure(support::BlockingPool& pool,
                                             SharedExecuteContext context, std::vector<Host> hosts,
                                             RunTasks run, std::optional<TaskKind> failed) {
  // A failure that names no task gets no clean-up.
  if (!failed) co_return;
  const fs_utils::RootDir& root = context->root;
  if (failed->is_download()) {
    // Preparation runs again with the hosts and tasks but no staged-tree list, and its error is
    // ignored.
    auto again = co_await prepare_installs(pool, root, context->settings.host, context->database,
                                           std::move(hosts), std::move(run.host_tasks),
                                           std::move(run.module_tasks));
    support::ignore_error(again, "the clean-up does not change the failed run's answer");
    co_return;
  }
  // A failed module install leaves everything as it is.
  if (!failed->is<TaskKind::HostInstall>()) co_return;
  // For every module task, each host module of that version has its directories removed, and
  // removal errors are ignored.
  for (const auto& module_task : run.module_tasks) {
    const auto& version = module_task.get_if<TaskKind::ModuleInstall>()->id.version;
    for (const auto& host : hosts) {
      for (const auto& module : host.modules) {
        if (!(module.module_version == version)) continue;
        auto removed = co_await remove_module_dirs(pool, root, module.module_version);
        support::ignore_error(removed, "the clean-up does not change the failed run's answer");
      }
    }
  }
}

support::ChainResult<delta_update::Manifest> read_package_manifest(
    const fs_utils::RootDir& root, const std::string& package_sha256) {
  // The hash is checked before it is used to open the stored package by name.
  if (!is_valid_package_sha256(package_sha256))
    return support::fail(ErrorChain::from(support::IoError::custom(
        support::IoErrorKind::InvalidInput, "invalid package hash: " + package_sha256)));
  auto package = open_stored_package(root, package_sha256);
  if (!package) return support::fail(ErrorChain::from(std::move(package.error())));
  // The manifest is read from the descriptor path of the opened package.
  auto manifest = delta_update::read_delta_manifest(descriptor_path(package->get()));
  if (!manifest) return support::fail(ErrorChain::from(std::move(manifest.error())));
  return std::move(*manifest);
}

// A run without tasks stores only the applied manifest.
asio::awaitable<support::ChainResult<void>> record_manifest(support::BlockingPool& pool,
                                                            SharedExecuteContext context) {
  auto transaction = begin_transaction(context->database);
  if (!transaction) co_return support::fail(std::move(transaction.error()));
  // record_last_update takes ownership of the transaction.
  co_return co_await record_last_update(pool, std::move(*transaction), context->root,
                                        context->settings.host, context->database,
                                        context->manifest);
}

// The completed installs marked and written with the applied manifest.
// Each staging path must still name the tree the run installed into.
support::ChainResult<void> check_staged(const fs_utils::RootDir& root, const StagedTrees& staged) {
  // Fails at the first tree whose check errs or which no longer matches. The message shows the
  // installing directory relative to the root.
  for (const StagedTree& tree : staged) {
    auto same = still_staged(root, tree);
    if (!same) return support::fail(ErrorChain::from(std::move(same.error())));
    if (!*same) {
      return support::fail(ErrorChain::from(support::IoError::custom(
          support::IoErrorKind::Other,
          fmt::format("{} is no longer the directory the host was installed into",
                      root.shown(installing_dir_name(tree.version)).string()))));
    }
  }
  return {};
}

asio::awaitable<support::ChainResult<void>> record_completed(
    support::BlockingPool& pool, SharedExecuteContext context, std::vector<Host> hosts,
    RunTasks run, std::shared_ptr<const StagedTrees> staged,
    std::shared_ptr<const AppliedManifests> applied) {
  const fs_utils::RootDir& root = context->root;
  // The staging check runs first, on the pool, so nothing is marked or written if a tree was
  // replaced.
  auto checked = co_await support::run_blocking(pool, &check_staged, root, *staged);
  if (!checked) co_return support::fail(std::move(checked.error()));
  auto marked =
      co_await mark_completed_installs(pool, root, std::move(hosts), std::move(run.host_tasks),
                                       std::move(run.module_tasks), std::move(applied));
  if (!marked) co_return support::fail(std::move(marked.error()));
  // The transaction is begun before the hosts are written and is handed to record_last_update
  // afterwards.
  auto transaction = begin_transaction(context->database);
  if (!transaction) co_return support::fail(std::move(transaction.error()));
  auto written = put_hosts(context->database, context->settings.host, *marked);
  if (!written) co_return support::fail(std::move(written.error()));  // rolled back
  auto recorded =
      co_await record_last_update(pool, std::move(*transaction), root, context->settings.host,
                                  context->database, context->manifest);
  if (!recorded) co_return recorded;
  // The stored host state is read back: a store that cannot give back what it
  // was just given fails the run.
  auto stored = get_hosts(context->database, context->settings.host);
  if (!stored) co_return support::fail(std::move(stored.error()));
  co_return support::ChainResult<void>();
}

// The manifest of a package this run applied, else read from the package.
asio::awaitable<support::ChainResult<delta_update::SharedManifest>> package_manifest(
    support::BlockingPool& pool, fs_utils::RootDir root, std::string sha256,
    const AppliedManifests* applied) {
  // A manifest this run kept is reused. Otherwise the package is read on the pool, with root and
  // hash captured by value for the blocking thread.
  if (applied) {
    if (auto kept = applied->find(sha256)) co_return kept;
  }
  auto read = [root, sha256] { return read_package_manifest(root, sha256); };
  auto manifest = co_await support::run_blocking(pool, std::move(read));
  if (!manifest) co_return support::fail(std::move(manifest.error()));
  co_return delta_update::SharedManifest(std::move(*manifest));
}

}  // namespace

asio::awaitable<support::ChainResult<std::vector<Host>>> mark_completed_installs(
    support::BlockingPool& pool, fs_utils::RootDir root, std::vector<Host> hosts,
    std::vector<TaskKind> host_tasks, std::vector<TaskKind> module_tasks,
    std::shared_ptr<const AppliedManifests> applied) {
  // hosts is a local copy, so a missing host or module, or an unreadable manifest, returns an
  // error and leaves the caller's list untouched. Host tasks set staging_complete and the
  // manifest.
  for (const auto& task : host_tasks) {
    const auto& id = task.get_if<TaskKind::HostInstall>()->id;
    auto host = std::find_if(hosts.begin(), hosts.end(),
                             [&](const Host& h) { return h.host_version == id.version; });
    if (host == hosts.end()) co_return support::fail(ErrorChain::msg(std::string(kNoHostMetadata)));
    host->staging_complete = true;
    auto manifest = co_await package_manifest(pool, root, id.package_sha256, applied.get());
    if (!manifest) co_return support::fail(std::move(manifest.error()));
    host->distro_manifest = std::move(*manifest);
  }
  for (const auto& task : module_tasks) {
    const auto& id = task.get_if<TaskKind::ModuleInstall>()->id;
    // A module task finds its host by the module's host version, then the module by its own
    // version, and marks it Installed.
    auto host = std::find_if(hosts.begin(), hosts.end(), [&](const Host& h) {
      return h.host_version == id.version.module.host_version;
    });
    if (host == hosts.end()) co_return support::fail(ErrorChain::msg(std::string(kNoHostMetadata)));
    auto module = std::find_if(host->modules.begin(), host->modules.end(),
                               [&](const Module& m) { return m.module_version == id.version; });
    if (module == host->modules.end())
      co_return support::fail(ErrorChain::msg(std::string(kNoModuleMetadata)));
    module->install_state = InstallState::Installed;
    auto manifest = co_await package_manifest(pool, root, id.package_sha256, applied.get());
    if (!manifest) co_return support::fail(std::move(manifest.error()));
    module->distro_manifest = std::move(*manifest);
  }
  co_return std::move(hosts);
}

asio::awaitable<support::ChainResult<void>> execute_tasks(support::BlockingPool& pool,
                                                          ExecuteContext context_value,
                                                          std::vector<Host> hosts,
                                                          std::vector<TaskKind> tasks) {
  // The context sits behind a shared pointer so the coroutines below can share it.
  const auto context = std::make_shared<const ExecuteContext>(std::move(context_value));
  const Responder& responder = context->responder;
  const RunTasks run = split_tasks(*context, tasks);
  announce(responder, run, tasks);
  // With no tasks there are no downloads either, since downloads derive from tasks; only the
  // manifest is recorded, and no timing answer is sent.
  if (tasks.empty()) co_return co_await record_manifest(pool, context);

  auto staged = std::make_shared<StagedTrees>();
  // staged goes to preparation, to the installs' context through share_run, and to
  // record_completed's check.
  auto prepared =
      co_await prepare_installs(pool, context->root, context->settings.host, context->database,
                                std::move(hosts), run.host_tasks, run.module_tasks, staged);
  // A preparation failure ends the run before any runner starts, with no replay and no timing
  // answer.
  if (!prepared) co_return support::fail(std::move(prepared.error()));
  hosts = std::move(*prepared);

  const std::string update_id = run_update_id(context->database);
  // The total duration starts before share_run; the task durations start after it, at
  // tasks_started_at.
  const MonotonicInstant run_started_at = Clock::now();
  auto shared = share_run(pool, *context, run, update_id, staged);
  const MonotonicInstant tasks_started_at = Clock::now();
  auto ended = co_await spawn_runners(shared, run);
  FoldedOutcomes folded = fold_outcomes(std::move(ended), tasks_started_at);
  const Clock::duration total_duration = non_negative(Clock::now() - run_started_at);
  const RunDurations& durations = folded.durations;

  if (folded.failure) {
    std::optional<TaskKind> failed = failed_task(*folded.failure);
    // The held answers and the timing are sent before the clean-up, so the answers do not wait for
    // it.
    replay_task_responses(*shared->recorder, responder, true, replay_limit(failed));
    responder.send(
        combined_timing(update_id, durations.download, durations.install, total_duration, false));
    co_await clean_up_after_failure(pool, context, std::move(hosts), run, std::move(failed));
    co_return support::fail(std::move(*folded.failure));
  }

  auto recorded = co_await record_completed(pool, context, std::move(hosts), run, staged,
                                            shared->install_context->applied_manifests);
  // Held answers are replayed only after recording. If the store fails, the replay runs in failed
  // mode with ModuleInstall as the limit, which holds back Complete answers and successful install
  // metrics.
  replay_task_responses(*shared->recorder, responder, !recorded, TaskClass::ModuleInstall);
  responder.send(combined_timing(update_id, durations.download, durations.install, total_duration,
                                 recorded.has_value()));
  co_return recorded;
}

}  // namespace updater_client
