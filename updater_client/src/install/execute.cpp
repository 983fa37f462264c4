#include "updater_client/src/install/execute.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

#include "delta_update/src/manifest.hpp"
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
using ExecuteResult = support::Result<void, ErrorChain>;

void ResponseRecorder::record(std::uint8_t task_class, UpdaterResponse response) {
  RecordedResponse entry{Clock::now(), task_class, std::move(response)};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<RecordedResponse> ResponseRecorder::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(entries_, {});
}

void InstallTaskCallback::operator()(request_id, UpdaterResponse response) const {
  if (stream_install_progress) {
    if (const auto* progress = response.get<UpdaterResponse::TaskProgress>()) {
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

bool is_progress_in(const UpdaterResponse& response, bool complete) {
  const auto* progress = response.get<UpdaterResponse::TaskProgress>();
  if (!progress) return false;
  return complete ? progress->state.is<TaskState::Complete>()
                  : progress->state.is<TaskState::Working>();
}

bool is_successful_install_metrics(const UpdaterResponse& response) {
  const auto* analytics = response.get<UpdaterResponse::Analytics>();
  if (!analytics || !analytics->metrics) return false;
  const auto* install = std::get_if<InstallMetrics>(&analytics->metrics->value);
  return install && install->success;
}

}  // namespace

void replay_task_responses(ResponseRecorder& recorder, const TaskResponder& responder, bool failed,
                           std::uint8_t limit) {
  std::vector<RecordedResponse> entries = recorder.take();
  std::unordered_set<TaskKind> completed;
  if (failed) {
    for (const auto& entry : entries) {
      if (is_progress_in(entry.response, true))
        completed.insert(entry.response.get<UpdaterResponse::TaskProgress>()->task);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.task_class != b.task_class) return a.task_class < b.task_class;
    return a.recorded_at < b.recorded_at;
  });
  for (auto& entry : entries) {
    if (failed) {
      if (entry.task_class > limit) continue;
      if (is_progress_in(entry.response, true)) continue;
      if (is_successful_install_metrics(entry.response)) continue;
      if (is_progress_in(entry.response, false) &&
          completed.contains(entry.response.get<UpdaterResponse::TaskProgress>()->task))
        continue;
    }
    responder.send(std::move(entry.response));
  }
}

namespace {

MonotonicInstant end_instant(const RunTaskOutcome& outcome) {
  return outcome.install_span ? outcome.install_span->finished_at : outcome.ready_at;
}

Clock::duration non_negative(Clock::duration d) {
  return d < Clock::duration::zero() ? Clock::duration::zero() : d;
}

}  // namespace

void sort_outcomes(std::vector<RunTaskOutcome>& outcomes) {
  std::stable_sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) {
    if (a.task_class != b.task_class) return a.task_class < b.task_class;
    return end_instant(a) < end_instant(b);
  });
}

RunDurations outcome_durations(const std::vector<RunTaskOutcome>& outcomes,
                               MonotonicInstant tasks_started_at) {
  RunDurations durations;
  if (outcomes.empty()) return durations;
  const bool all_downloaded = std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) {
    return o.task_class != kDownloadFailedClass;
  });
  if (all_downloaded) {
    MonotonicInstant latest = outcomes.front().ready_at;
    for (const auto& o : outcomes) latest = std::max(latest, o.ready_at);
    durations.download = non_negative(latest - tasks_started_at);
  }
  const bool none_failed = std::none_of(outcomes.begin(), outcomes.end(),
                                        [](const auto& o) { return o.failure.has_value(); });
  if (none_failed) {
    std::vector<InstallSpan> spans;
    for (const auto& o : outcomes)
      if (o.install_span) spans.push_back(*o.install_span);
    if (!spans.empty()) {
      std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        if (a.started_at != b.started_at) return a.started_at < b.started_at;
        return a.finished_at < b.finished_at;
      });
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

namespace {

// What every runner of one execute_tasks call shares.
struct RunShared {
  support::BlockingPool* pool = nullptr;
  TaskResponder responder;
  std::vector<TaskKind> downloads;
  std::vector<TaskKind> host_tasks;
  support::FifoSemaphore download_permits{4};
  support::FifoSemaphore install_permits{4};
  std::shared_ptr<ResponseRecorder> recorder = std::make_shared<ResponseRecorder>();
  std::optional<DownloadContext> download_context;
  InstallContext install_context;
  bool stream_install_progress = false;
};

bool same_download(const TaskKind& download, const TaskKind& install) {
  if (download.package_sha256() != install.package_sha256()) return false;
  if (const auto* host = install.get<TaskKind::HostInstall>()) {
    const auto* d = download.get<TaskKind::HostDownload>();
    return d && d->id.version == host->id.version;
  }
  const auto* module = install.get<TaskKind::ModuleInstall>();
  const auto* d = download.get<TaskKind::ModuleDownload>();
  return module && d && d->id.version == module->id.version;
}

asio::awaitable<TaskResult> run_one(std::shared_ptr<RunShared> shared, TaskKind task,
                                    TaskResponder responder, bool host_installed_in_run) {
  if (task.is_download())
    co_return co_await download_package(*shared->pool, std::move(task), std::move(responder),
                                        *shared->download_context);
  co_return co_await install_package(*shared->pool, std::move(task), std::move(responder),
                                     shared->install_context, host_installed_in_run);
}

// Runs the tasks, at most four at a time, and waits for all of them; the
// first failure in order of completion, the others dropped.
asio::awaitable<TaskResult> run_tasks(std::shared_ptr<RunShared> shared,
                                      std::vector<TaskKind> tasks, TaskResponder responder,
                                      bool host_installed_in_run) {
  constexpr std::size_t kLimit = 4;
  support::JoinSet<TaskResult> running(co_await asio::this_coro::executor);
  std::optional<ErrorChain> failure;
  std::size_t next = 0;
  for (;;) {
    while (next < tasks.size() && running.size() < kLimit) {
      auto job = run_one(shared, tasks[next++], responder, host_installed_in_run);
      running.spawn(std::move(job));
    }
    auto joined = co_await running.join_next();
    if (!joined) break;
    if (!joined->value && !failure) failure = std::move(joined->value.error());
  }
  if (failure) co_return support::fail(std::move(*failure));
  co_return TaskResult{};
}

asio::awaitable<support::Result<RunTaskOutcome, ErrorChain>> run_task(
    std::shared_ptr<RunShared> shared, TaskKind task) {
  const auto download = std::find_if(shared->downloads.begin(), shared->downloads.end(),
                                     [&](const TaskKind& d) { return same_download(d, task); });
  if (download != shared->downloads.end()) {
    auto permit = co_await shared->download_permits.acquire();
    if (!permit) co_return support::fail(ErrorChain::from(permit.error()));
    std::vector<TaskKind> list{*download};
    auto downloaded = co_await run_tasks(shared, std::move(list), shared->responder, false);
    permit->release();
    if (!downloaded) {
      RunTaskOutcome outcome{Clock::now(), std::move(downloaded.error()), kDownloadFailedClass,
                             std::nullopt};
      co_return outcome;
    }
  }
  const MonotonicInstant ready_at = Clock::now();
  auto permit = co_await shared->install_permits.acquire();
  if (!permit) co_return support::fail(ErrorChain::from(permit.error()));
  const MonotonicInstant started_at = Clock::now();

  const bool is_host = task.is<TaskKind::HostInstall>();
  const std::uint8_t task_class = is_host ? kHostInstallClass : kModuleInstallClass;
  bool host_installed_in_run = false;
  if (const auto* module = task.get<TaskKind::ModuleInstall>()) {
    const auto& host_version = module->id.version.module.host_version;
    host_installed_in_run =
        std::any_of(shared->host_tasks.begin(), shared->host_tasks.end(), [&](const TaskKind& h) {
          return h.get<TaskKind::HostInstall>()->id.version == host_version;
        });
  }
  InstallTaskCallback callback{shared->responder, shared->recorder, task_class,
                               shared->stream_install_progress};
  TaskResponder install_responder{ResponseCallback(std::move(callback)), shared->responder.id};
  std::vector<TaskKind> list{task};
  auto installed = co_await run_tasks(shared, std::move(list), std::move(install_responder),
                                      host_installed_in_run);
  const MonotonicInstant finished_at = Clock::now();
  permit->release();
  RunTaskOutcome outcome{ready_at, std::nullopt, task_class, InstallSpan{started_at, finished_at}};
  if (!installed) outcome.failure = std::move(installed.error());
  co_return outcome;
}

std::optional<UpdaterError> held_updater_error(const ErrorChain& failure) {
  auto found = downcast_updater_error(failure);
  if (!found) return std::nullopt;
  return std::move(*found);
}

const TaskKind* failed_task(const std::optional<UpdaterError>& error) {
  if (!error) return nullptr;
  const auto* failed = error->get<UpdaterError::TaskFailed>();
  return failed ? &failed->task : nullptr;
}

support::Result<delta_update::Manifest, ErrorChain> read_package_manifest(
    const std::filesystem::path& root, const std::string& package_sha256) {
  const auto path = package_path(root, package_sha256);
  if (!path)
    return support::fail(ErrorChain::from(support::IoError::custom(
        support::IoErrorKind::InvalidInput, "invalid package hash: " + package_sha256)));
  auto manifest = delta_update::read_delta_manifest(*path);
  if (!manifest) return support::fail(ErrorChain::from(std::move(manifest.error())));
  return std::move(*manifest);
}

asio::awaitable<ExecuteResult> record_completed(support::BlockingPool& pool,
                                                const ExecuteContext& context,
                                                std::shared_ptr<std::vector<Host>> hosts,
                                                std::vector<TaskKind> host_tasks,
                                                std::vector<TaskKind> module_tasks) {
  const std::filesystem::path root(context.settings.root_path);
  auto marked = co_await mark_completed_installs(pool, root, hosts, std::move(host_tasks),
                                                 std::move(module_tasks));
  if (!marked) co_return marked;
  auto transaction = begin_transaction(context.database);
  if (!transaction) co_return support::fail(std::move(transaction.error()));
  auto written = put_hosts(context.database, context.settings.host, *hosts);
  if (!written) co_return support::fail(std::move(written.error()));  // rolled back
  auto recorded =
      co_await record_last_update(pool, std::move(*transaction), root, context.settings.host,
                                  context.database, context.manifest);
  if (!recorded) co_return support::fail(std::move(recorded.error()));
  auto stored = get_hosts(context.database, context.settings.host);
  if (!stored) co_return support::fail(std::move(stored.error()));
  *hosts = stored->value_or(std::vector<Host>{});
  co_return ExecuteResult{};
}

}  // namespace

asio::awaitable<ExecuteResult> mark_completed_installs(support::BlockingPool& pool,
                                                       std::filesystem::path root,
                                                       std::shared_ptr<std::vector<Host>> hosts,
                                                       std::vector<TaskKind> host_tasks,
                                                       std::vector<TaskKind> module_tasks) {
  for (const auto& task : host_tasks) {
    const auto& id = task.get<TaskKind::HostInstall>()->id;
    auto host = std::find_if(hosts->begin(), hosts->end(),
                             [&](const Host& h) { return h.host_version == id.version; });
    if (host == hosts->end())
      co_return support::fail(ErrorChain::msg(std::string(kNoHostMetadata)));
    host->staging_complete = true;
    auto read = [root, sha = id.package_sha256] { return read_package_manifest(root, sha); };
    auto manifest = co_await support::run_blocking(pool, std::move(read));
    if (!manifest) co_return support::fail(std::move(manifest.error()));
    host->distro_manifest = std::move(*manifest);
  }
  for (const auto& task : module_tasks) {
    const auto& id = task.get<TaskKind::ModuleInstall>()->id;
    auto host = std::find_if(hosts->begin(), hosts->end(), [&](const Host& h) {
      return h.host_version == id.version.module.host_version;
    });
    if (host == hosts->end())
      co_return support::fail(ErrorChain::msg(std::string(kNoHostMetadata)));
    auto module = std::find_if(host->modules.begin(), host->modules.end(),
                               [&](const Module& m) { return m.module_version == id.version; });
    if (module == host->modules.end())
      co_return support::fail(ErrorChain::msg(std::string(kNoModuleMetadata)));
    module->install_state = InstallState::Installed;
    auto read = [root, sha = id.package_sha256] { return read_package_manifest(root, sha); };
    auto manifest = co_await support::run_blocking(pool, std::move(read));
    if (!manifest) co_return support::fail(std::move(manifest.error()));
    module->distro_manifest = std::move(*manifest);
  }
  co_return ExecuteResult{};
}

asio::awaitable<ExecuteResult> execute_tasks(support::BlockingPool& pool, ExecuteContext context,
                                             std::shared_ptr<std::vector<Host>> hosts,
                                             std::vector<TaskKind> tasks) {
  const std::filesystem::path root(context.settings.root_path);
  std::vector<TaskKind> downloads;
  for (const auto& task : tasks) {
    if (auto download = derive_download_task(context.options, root, task))
      downloads.push_back(std::move(*download));
  }
  std::vector<TaskKind> host_tasks;
  std::vector<TaskKind> module_tasks;
  for (const auto& task : tasks)
    (task.is<TaskKind::HostInstall>() ? host_tasks : module_tasks).push_back(task);

  for (const auto& task : downloads)
    context.responder.send(UpdaterResponse::task_progress(clone_task_kind(task),
                                                          TaskState{TaskState::Waiting{}}, 0.0, 0));
  for (const auto& task : tasks)
    context.responder.send(UpdaterResponse::task_progress(clone_task_kind(task),
                                                          TaskState{TaskState::Waiting{}}, 0.0, 0));

  if (tasks.empty()) {
    auto transaction = begin_transaction(context.database);
    if (!transaction) co_return support::fail(std::move(transaction.error()));
    auto recorded =
        co_await record_last_update(pool, std::move(*transaction), root, context.settings.host,
                                    context.database, context.manifest);
    if (!recorded) co_return support::fail(std::move(recorded.error()));
    co_return ExecuteResult{};
  }

  auto prepared = co_await prepare_installs(pool, root, context.settings.host, context.database,
                                            *hosts, host_tasks, module_tasks);
  if (!prepared) co_return support::fail(std::move(prepared.error()));
  *hosts = std::move(*prepared);

  std::optional<std::string> install_id;
  {
    auto guard = context.database.lock();
    auto read = get_install_id(guard);
    if (read) install_id = std::move(*read);
  }
  const std::string update_id = install_id ? *install_id : support::os::random_uuid();
  Clock::duration download_duration{};
  Clock::duration install_duration{};
  const MonotonicInstant run_started_at = Clock::now();

  auto shared = std::make_shared<RunShared>();
  shared->pool = &pool;
  shared->responder = context.responder;
  shared->downloads = downloads;
  shared->host_tasks = host_tasks;
  shared->download_context.emplace(DownloadContext{root, context.client, context.base_url,
                                                   update_id, context.arch_from, context.stop});
  shared->install_context = InstallContext{root, update_id, context.arch_from};
  shared->stream_install_progress = context.options.stream_install_progress;
  const MonotonicInstant tasks_started_at = Clock::now();

  support::JoinSet<support::Result<RunTaskOutcome, ErrorChain>> runners(
      co_await asio::this_coro::executor);
  for (const auto& task : host_tasks) {
    auto runner = run_task(shared, task);
    runners.spawn(std::move(runner));
  }
  for (const auto& task : module_tasks) {
    auto runner = run_task(shared, task);
    runners.spawn(std::move(runner));
  }
  auto ended = co_await runners.join_all();

  std::optional<ErrorChain> failure;
  std::vector<RunTaskOutcome> outcomes;
  for (auto& result : ended) {
    if (!result) {
      if (!failure) failure = std::move(result.error());
      continue;
    }
    outcomes.push_back(std::move(*result));
  }
  if (!failure) {
    sort_outcomes(outcomes);
    const RunDurations durations = outcome_durations(outcomes, tasks_started_at);
    download_duration = durations.download;
    install_duration = durations.install;
    for (auto& outcome : outcomes) {
      if (outcome.failure) {
        failure = std::move(outcome.failure);
        break;
      }
    }
  }
  const Clock::duration total_duration = non_negative(Clock::now() - run_started_at);

  if (failure) {
    const std::optional<UpdaterError> error = held_updater_error(*failure);
    const TaskKind* task = failed_task(error);
    std::uint8_t replay_limit = 0;
    if (task && task->is<TaskKind::HostInstall>()) replay_limit = kHostInstallClass;
    if (task && task->is<TaskKind::ModuleInstall>()) replay_limit = kModuleInstallClass;
    replay_task_responses(*shared->recorder, context.responder, true, replay_limit);
    context.responder.send(
        combined_timing(update_id, download_duration, install_duration, total_duration, false));
    if (task && task->is_download()) {
      auto again = co_await prepare_installs(pool, root, context.settings.host, context.database,
                                             *hosts, host_tasks, module_tasks);
      if (again) *hosts = std::move(*again);
    }
    if (task && task->is<TaskKind::HostInstall>()) {
      for (const auto& module_task : module_tasks) {
        const auto& version = module_task.get<TaskKind::ModuleInstall>()->id.version;
        for (const auto& host : *hosts) {
          for (const auto& module : host.modules) {
            if (!(module.module_version == version)) continue;
            auto removed = co_await remove_module_dirs(pool, root, module.module_version);
            (void)removed;
          }
        }
      }
    }
    co_return support::fail(std::move(*failure));
  }

  auto recorded = co_await record_completed(pool, context, hosts, host_tasks, module_tasks);
  replay_task_responses(*shared->recorder, context.responder, !recorded, kModuleInstallClass);
  context.responder.send(combined_timing(update_id, download_duration, install_duration,
                                         total_duration, recorded.has_value()));
  co_return recorded;
}

}  // namespace updater_client
