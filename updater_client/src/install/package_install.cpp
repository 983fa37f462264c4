#include "updater_client/src/install/package_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "delta_update/src/apply/apply.hpp"
#include "fs_utils/src/blocking_ops.hpp"
#include "fs_utils/src/file_steps.hpp"
#include "support/broken_invariant.hpp"
#include "support/debug_text.hpp"
#include "support/io_error.hpp"
#include "support/os/beneath.hpp"
#include "support/os/file_io.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/metrics.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::ErrorChain;
using support::IoError;
using support::IoErrorKind;
using support::Result;

namespace {

template <class E>
support::unexpected<ErrorChain> chained(E error) {
  return support::fail(ErrorChain::from(std::move(error)));
}

// The empty old tree of a full package, inside the install root so that an
// interrupted run leaves nothing elsewhere.
Result<fs::path, IoError> make_empty_tree(const fs::path& incoming_dir) {
  if (auto made = fs_utils::create_dir_all(incoming_dir); !made) {
    return support::fail(std::move(made.error()));
  }
  std::string name = (incoming_dir / "empty-tree-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return support::fail(IoError::last_os_error());
  return fs::path(std::move(name));
}

struct ApplyJob {
  fs::path old_dir;
  fs::path new_dir;
  fs::path package;
  delta_update::TaskProgressReporter reporter;
  // The install root, when `old_dir` is a delta's base tree below it.
  std::optional<fs::path> delta_root;
};

// A delta's base tree, opened beneath the root with no link on the way.
Result<support::os::UniqueFd, IoError> open_base_tree(const fs::path& root, const fs::path& base) {
  auto root_dir = support::os::open_at(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY);
  if (!root_dir) return root_dir;
  return support::os::open_beneath(root_dir->get(), base.lexically_relative(root).native(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// The package's own error, or none; a failure of the job itself comes back
// from the pool as an IoError beside it.
std::optional<delta_update::DeltaError> run_apply(ApplyJob& job) {
  delta_update::ApplyOptions options{};
  // The base tree is read only through this descriptor.
  support::os::UniqueFd base;
  if (job.delta_root) {
    auto opened = open_base_tree(*job.delta_root, job.old_dir);
    if (!opened) return delta_update::DeltaError::io(std::move(opened.error()));
    base = std::move(*opened);
    options.old_tree_fd = base.get();
  }
  auto applied =
      delta_update::apply(options, job.old_dir, job.new_dir, job.package, std::move(job.reporter));
  if (applied) return std::nullopt;
  return std::move(applied.error());
}

enum class Target { Host, Module };

// One install: what the two tasks have in common once the module's host
// directory exists.
struct InstallPlan {
  TaskKind task;
  Target target = Target::Host;
  std::optional<fs::path> package;  // absent for an invalid package hash
  std::optional<fs::path> new_tree;
  // The published base tree of a delta; absent for a full package.
  std::optional<fs::path> delta_base;
  InstallMetrics metrics;
};

IoError invalid_package_hash(const std::string& sha256) {
  return IoError::custom(IoErrorKind::InvalidInput,
                         fmt::format("invalid package hash {}", support::debug_str(sha256)));
}

// Working 0 has been sent. Builds the tree, then ends the task: removes the
// empty tree, sends the metrics and, on failure, Failed.
asio::awaitable<support::ChainResult<void>> build_tree(
    support::BlockingPool& pool, InstallPlan plan, Responder responder, InstallContext context,
    std::chrono::steady_clock::time_point started) {
  std::optional<fs::path> empty_tree;
  support::ChainResult<void> result;
  fs::path old_tree;
  if (plan.delta_base) {
    old_tree = *plan.delta_base;
  } else {
    auto made =
        co_await support::run_blocking(pool, &make_empty_tree, incoming_dir_path(context.root));
    if (made) {
      empty_tree = *made;
      old_tree = *made;
    } else {
      result = chained(std::move(made.error()));
    }
  }
  if (result) {
    auto created = co_await fs_utils::create_dir_all_async(pool, *plan.new_tree);
    if (!created) result = chained(std::move(created.error()));
  }
  if (result) {
    responder.send(
        UpdaterResponse::task_progress(plan.task, TaskState{TaskState::Working{}}, 10.0, 0));
    ApplyJob job{
        old_tree, *plan.new_tree, *plan.package,
        delta_update::TaskProgressReporter{plan.task, *responder.callback, responder.id, 10},
        std::nullopt};
    if (plan.delta_base) job.delta_root = context.root;
    auto applied = co_await support::run_blocking(pool, &run_apply, std::move(job));
    if (!applied) {
      result = chained(std::move(applied.error()));
    } else if (*applied) {
      if (plan.target == Target::Host) {
        result = chained(UpdaterError::patch(std::move(**applied)));
      } else {
        result = chained(std::move(**applied));
      }
    }
  }
  if (result) {
    // The run records the tree complete once every task has ended.
    auto flushed = co_await fs_utils::sync_filesystem_async(pool, *plan.new_tree);
    if (!flushed) result = chained(std::move(flushed.error()));
  }
  if (result) {
    responder.send(
        UpdaterResponse::task_progress(plan.task, TaskState{TaskState::Complete{}}, 100.0, 0));
  }

  if (empty_tree) (void)co_await fs_utils::remove_dir_all_async(pool, *empty_tree);

  plan.metrics.update_id = context.update_id;
  plan.metrics.duration_ms = duration_ms(started, std::chrono::steady_clock::now());
  plan.metrics.success = result.has_value();
  plan.metrics.arch_from = context.arch_from;
  responder.send(UpdaterResponse::analytics(UpdaterMetrics{std::move(plan.metrics)}));

  if (!result)
    co_return support::fail(report_task_failure(responder, plan.task, std::move(result.error())));
  co_return support::ChainResult<void>();
}

// The common ending for a failure before the tree was started.
support::ChainResult<void> end_early(const Responder& responder, const TaskKind& task,
                                     InstallMetrics metrics, const InstallContext& context,
                                     std::chrono::steady_clock::time_point started,
                                     ErrorChain cause) {
  metrics.update_id = context.update_id;
  metrics.duration_ms = duration_ms(started, std::chrono::steady_clock::now());
  metrics.success = false;
  metrics.arch_from = context.arch_from;
  responder.send(UpdaterResponse::analytics(UpdaterMetrics{std::move(metrics)}));
  return support::fail(report_task_failure(responder, task, std::move(cause)));
}

}  // namespace

asio::awaitable<support::ChainResult<void>> install_host_package(support::BlockingPool& pool,
                                                                 HostTaskIdentifier task,
                                                                 Responder responder,
                                                                 InstallContext context) {
  const auto started = std::chrono::steady_clock::now();
  InstallPlan plan;
  plan.target = Target::Host;
  plan.metrics.name_target = "host";
  plan.metrics.arch_target = task.version.host.arch;
  plan.metrics.host_version_target = task.version.version;
  plan.metrics.host_version_from = task.from_version;
  plan.package = package_path(context.root, task.package_sha256);
  plan.new_tree = installing_dir_path(context.root, task.version.version);
  if (task.from_version) plan.delta_base = host_dir_path(context.root, *task.from_version);
  const std::string sha256 = task.package_sha256;
  plan.task = TaskKind{TaskKind::HostInstall{std::move(task)}};

  responder.send(
      UpdaterResponse::task_progress(plan.task, TaskState{TaskState::Working{}}, 0.0, 0));
  if (!plan.package) {
    co_return end_early(responder, plan.task, std::move(plan.metrics), context, started,
                        ErrorChain::from(invalid_package_hash(sha256)));
  }
  co_return co_await build_tree(pool, std::move(plan), std::move(responder), std::move(context),
                                started);
}

asio::awaitable<support::ChainResult<void>> install_module_package(support::BlockingPool& pool,
                                                                   ModuleTaskIdentifier task,
                                                                   Responder responder,
                                                                   InstallContext context,
                                                                   bool host_installed_in_run) {
  const auto started = std::chrono::steady_clock::now();
  const HostVersionTriple host_version = task.version.module.host_version.version;
  InstallPlan plan;
  plan.target = Target::Module;
  plan.metrics.name_target = task.version.module.name;
  plan.metrics.arch_target = task.version.module.host_version.host.arch;
  plan.metrics.host_version_target = host_version;
  plan.metrics.module_version_target = task.version.version;
  if (task.from_version) {
    plan.metrics.host_version_from = task.from_version->host_version;
    plan.metrics.module_version_from = task.from_version->module_version;
  }
  const TaskKind kind{TaskKind::ModuleInstall{task}};

  // The module's host directory first, before any answer.
  fs::path host_dir = host_installed_in_run ? installing_dir_path(context.root, host_version)
                                            : host_dir_path(context.root, host_version);
  if (!is_valid_module_name(task.version.module.name)) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(invalid_module_name(task.version.module.name)));
  }
  auto host_made = co_await fs_utils::create_dir_all_async(pool, std::move(host_dir));
  if (!host_made) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(std::move(host_made.error())));
  }

  responder.send(UpdaterResponse::task_progress(kind, TaskState{TaskState::Working{}}, 0.0, 0));
  plan.task = kind;
  plan.package = package_path(context.root, task.package_sha256);
  if (!plan.package) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(invalid_package_hash(task.package_sha256)));
  }
  auto new_tree = module_path_in_host(context.root, task.version, host_installed_in_run);
  if (!new_tree) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(std::move(new_tree.error())));
  }
  plan.new_tree = std::move(*new_tree);
  if (task.from_version) {
    ModuleVersionIdentifier base = task.version;
    base.version = task.from_version->module_version;
    auto base_tree =
        module_dir_path(host_dir_path(context.root, task.from_version->host_version), base);
    if (!base_tree) {
      co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                          ErrorChain::from(std::move(base_tree.error())));
    }
    plan.delta_base = std::move(*base_tree);
  }
  co_return co_await build_tree(pool, std::move(plan), std::move(responder), std::move(context),
                                started);
}

asio::awaitable<support::ChainResult<void>> install_package(support::BlockingPool& pool,
                                                            TaskKind task, Responder responder,
                                                            InstallContext context,
                                                            bool host_installed_in_run) {
  if (auto* host = task.get_if<TaskKind::HostInstall>()) {
    co_return co_await install_host_package(pool, std::move(host->id), std::move(responder),
                                            std::move(context));
  }
  if (auto* module = task.get_if<TaskKind::ModuleInstall>()) {
    co_return co_await install_module_package(pool, std::move(module->id), std::move(responder),
                                              std::move(context), host_installed_in_run);
  }
  support::broken_invariant("invariant: install_package given a download task");
}

}  // namespace updater_client
