/*
 * Applies one downloaded package to build a new tree: a host's staging directory, or a module's
 * directory under its host directory. The entry points check the task, fill an InstallPlan and
 * hand it to build_tree. build_tree opens the package, the old tree (a delta's published base or a
 * fresh empty directory) and the new tree on the blocking pool. It then runs package application
 * there through those descriptors, flushes the new tree and reports progress, metrics and any
 * failure through the responder. Each install sends exactly one InstallMetrics, and a successful
 * apply leaves its manifest in the context's AppliedManifests when there is one.
 */
#include "updater_client/src/install/package_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "delta_update/src/apply/apply.hpp"
#include "fs_utils/src/blocking_ops.hpp"
#include "fs_utils/src/file_steps.hpp"
#include "support/broken_invariant.hpp"
#include "support/debug_text.hpp"
#include "support/io_error.hpp"
#include "support/os/beneath.hpp"
#include "support/os/file_io.hpp"
#include "support/os/os.hpp"
#include "support/os/uuid.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/metrics.hpp"

namespace updater_client {

namespace fs = std::filesystem;
using support::chained;
using support::ErrorChain;
using support::IoError;
using support::IoErrorKind;
using support::Result;

// Appends without looking for an earlier entry of the same hash, so find returns the first one
// kept. The lock is needed because run_apply calls this from pool threads, and several installs of
// a run may share one AppliedManifests.
void AppliedManifests::keep(std::string package_sha256, delta_update::SharedManifest manifest) {
  const std::lock_guard lock(mutex_);
  manifests_.emplace_back(std::move(package_sha256), std::move(manifest));
}

// A linear scan under the same lock; an unmatched hash yields a default-constructed
// SharedManifest.
delta_update::SharedManifest AppliedManifests::find(const std::string& package_sha256) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [sha256, manifest] : manifests_) {
    if (sha256 == package_sha256) return manifest;
  }
  return {};
}

namespace {

using SharedFd = std::shared_ptr<const support::os::UniqueFd>;

// Lets the apply job and the steps after it hold the same package and tree descriptors, however
// long each of them needs them.
SharedFd shared(support::os::UniqueFd fd) {
  return std::make_shared<const support::os::UniqueFd>(std::move(fd));
}

// A tree of the install, open below the root, with its path for what users
// read.
struct OpenTree {
  std::string path;  // relative to the root
  SharedFd dir;
};

// The empty old tree of a full package, inside the install root so that an
// interrupted run leaves nothing elsewhere.
Result<OpenTree, IoError> make_empty_tree(const fs_utils::RootDir& root) {
  // Relative to the root ("download/incoming"), because open_dir_all resolves it below the root
  // and makes any missing level.
  const std::string incoming = incoming_dir_path({}).string();
  auto dir = fs_utils::open_dir_all(root, incoming);
  if (!dir) return support::fail(std::move(dir.error()));
  // The random UUID keeps concurrent full installs from sharing one empty tree, and mode 0700
  // keeps it private to the owner.
  const std::string name = "empty-tree-" + support::os::random_uuid();
  if (support::os::os().mkdirat(dir->get(), name.c_str(), 0700) != 0) {
    return support::fail(IoError::last_os_error());
  }
  // Reopened right after creation, below the incoming descriptor, to hold the descriptor that
  // package application uses as the old tree.
  auto tree = support::os::open_beneath(dir->get(), name, O_RDONLY | O_DIRECTORY);
  if (!tree) return support::fail(std::move(tree.error()));
  // The path, e.g. "download/incoming/empty-tree-<uuid>", is what build_tree removes once the task
  // ends.
  return OpenTree{incoming + "/" + name, shared(std::move(*tree))};
}

// The new tree of a host, its staging directory as the preparation made it,
// or of a module: made below its host directory, which is the host's
// staging directory when it is installed in the same run.
Result<OpenTree, IoError> open_new_tree(const InstallContext& context, const fs::path& path,
                                        const StagedTree* staged, const fs::path& below_staged) {
  // No staging tree is open here: a module of a published host, or a host whose staging tree was
  // not found. The whole path is made below the root.
  if (staged == nullptr) {
    auto made = fs_utils::open_dir_all(context.root, path.string());
    if (!made) return support::fail(std::move(made.error()));
    return OpenTree{path.string(), shared(std::move(*made))};
  }
  // A host install: the new tree is the staging directory itself, so the descriptor opened at
  // preparation is reused instead of reopening the path.
  if (below_staged.empty()) return OpenTree{path.string(), staged->dir};
  // A module of a host staged in this run: its directories are made below the staging descriptor,
  // not through the staging path, and an error is labelled with the full path relative to the
  // root.
  auto made = support::os::make_dirs_beneath(staged->dir->get(), below_staged.string());
  if (!made) return support::fail(context.root.at(path.string(), std::move(made.error())));
  return OpenTree{path.string(), shared(std::move(*made))};
}

// What run_apply needs on a pool thread: absolute paths for naming the trees, and the descriptors
// the trees are reached through.
struct ApplyJob {
  fs::path old_dir;
  SharedFd old_tree;
  fs::path new_dir;
  SharedFd new_tree;
  SharedFd package;
  delta_update::TaskProgressReporter reporter;
  std::string package_sha256;
  std::shared_ptr<AppliedManifests> applied_manifests;
};

// The package's own error, or none; a failure of the job itself comes back
// from the pool as an IoError beside it.
std::optional<delta_update::DeltaError> run_apply(ApplyJob& job) {
  delta_update::ApplyOptions options{};
  options.old_tree_fd = job.old_tree->get();
  options.new_tree_fd = job.new_tree->get();
  // The package goes in as descriptor_path of its open descriptor, so package application reads
  // the file already opened and checked, not whatever download/<sha256> names by then.
  auto applied = delta_update::apply_keeping_manifest(options, job.old_dir, job.new_dir,
                                                      descriptor_path(job.package->get()),
                                                      std::move(job.reporter));
  // A package failure is returned as a value rather than failing the job, so build_tree can report
  // it as Patch for a host.
  if (!applied) return std::move(applied.error());
  // The manifest is kept only on success and only when the context supplied an AppliedManifests.
  if (job.applied_manifests) {
    job.applied_manifests->keep(std::move(job.package_sha256), std::move(*applied));
  }
  return std::nullopt;
}

Result<void, IoError> sync_tree(SharedFd tree) {
  // syncfs flushes the whole file system that holds the tree; retry_interrupted repeats the call
  // when a signal interrupts it.
  if (support::os::retry_interrupted([&] { return support::os::os().syncfs(tree->get()); }) != 0) {
    return support::fail(IoError::last_os_error());
  }
  return {};
}

// Decides how a package error is reported: wrapped as Patch for Host, passed on as it is for
// Module.
enum class Target { Host, Module };

// One install: what the two tasks have in common once the module's host
// directory exists.
struct InstallPlan {
  TaskKind task;
  Target target = Target::Host;
  std::string package_sha256;
  fs::path new_tree;  // relative to the root
  // The host's staging tree the new tree is in, and the new tree's path
  // below it; none for a module of a published host.
  const StagedTree* staged = nullptr;
  // For a module of a host staged in this run, e.g. "modules/NAME-MV/NAME". It is empty for a host
  // install, which makes open_new_tree reuse the staging descriptor.
  fs::path below_staged;
  // The published base tree of a delta; absent for a full package.
  std::optional<fs::path> delta_base;
  // The entry points fill in the targets. build_tree or end_early adds the update id, duration,
  // outcome and source arch.
  InstallMetrics metrics;
};

// debug_str renders the rejected text for the message, since it has not passed the hash check.
IoError invalid_package_hash(const std::string& sha256) {
  return IoError::custom(IoErrorKind::InvalidInput,
                         fmt::format("invalid package hash {}", support::debug_str(sha256)));
}

// What the apply job needs, opened below the root on a blocking thread. A
// package or a delta's base tree that cannot be opened fails as package
// application's own error, as when package application opens them.
struct OpenedTrees {
  SharedFd package;
  OpenTree new_tree;
  // The empty tree of a full package, or the base tree of a delta, which
  // is read only through this descriptor.
  std::optional<OpenTree> empty_tree;
  SharedFd old_tree;
};

// A package or delta base that could not be opened. build_tree reports it as package application's
// IO error, not as the updater's own IoError.
struct InputUnreadable {
  IoError error;
};
using OpenFailure = std::variant<IoError, InputUnreadable>;

// Opens in a fixed order (package, old tree, new tree) and stops at the first failure. The empty
// tree is removed here when the new tree then fails, because build_tree never learns its path.
Result<OpenedTrees, OpenFailure> open_trees(const InstallContext& context,
                                            const InstallPlan& plan) {
  auto package = open_stored_package(context.root, plan.package_sha256);
  if (!package) return support::fail(InputUnreadable{std::move(package.error())});
  OpenedTrees opened{shared(std::move(*package)), {}, std::nullopt, nullptr};
  if (plan.delta_base) {
    // The base is a published tree such as "app-1.0.8". It is opened, not created, so a missing
    // base fails as unreadable input.
    auto base = support::os::open_beneath(context.root.fd(), plan.delta_base->string(),
                                          O_RDONLY | O_DIRECTORY);
    if (!base) {
      return support::fail(
          InputUnreadable{context.root.at(plan.delta_base->string(), std::move(base.error()))});
    }
    opened.old_tree = shared(std::move(*base));
  } else {
    // A failure to make the empty tree is the updater's own IoError, not the package's.
    auto empty = make_empty_tree(context.root);
    if (!empty) return support::fail(std::move(empty.error()));
    opened.old_tree = empty->dir;
    opened.empty_tree = std::move(*empty);
  }
  auto new_tree = open_new_tree(context, plan.new_tree, plan.staged, plan.below_staged);
  if (!new_tree) {
    if (opened.empty_tree) {
      support::ignore_error(fs_utils::remove_dir_all(context.root, opened.empty_tree->path),
                            "the task fails with the new tree's error");
    }
    return support::fail(std::move(new_tree.error()));
  }
  opened.new_tree = std::move(*new_tree);
  return opened;
}

// Working 0 has been sent. Builds the tree, then ends the task: removes the
// empty tree, sends the metrics and, on failure, Failed.
asio::awaitable<support::ChainResult<void>> build_tree(
    support::BlockingPool& pool, InstallPlan plan, Responder responder, InstallContext context,
    std::chrono::steady_clock::time_point started) {
  support::ChainResult<void> result;
  // open_trees creates and opens directories, so it runs on the pool rather than on the caller's
  // thread.
  auto opened = co_await support::run_blocking(pool, &open_trees, context, plan);
  std::optional<std::string> empty_tree;
  if (!opened) {
    // Unreadable input becomes a DeltaError, as if package application had failed to open it. A
    // host install then fails as Patch; a module install carries the DeltaError itself.
    if (auto* unreadable = std::get_if<InputUnreadable>(&opened.error())) {
      auto error = delta_update::DeltaError::io(std::move(unreadable->error));
      if (plan.target == Target::Host) {
        result = chained(UpdaterError::patch(std::move(error)));
      } else {
        result = chained(std::move(error));
      }
    } else {
      result = chained(std::move(std::get<IoError>(opened.error())));
    }
  } else {
    // Remembered so that the empty tree is removed after the task, whatever the outcome.
    if (opened->empty_tree) empty_tree = opened->empty_tree->path;
    // Working 10 marks the inputs as open. The reporter below starts at 10, so package
    // application's own reports continue from there.
    responder.send(
        UpdaterResponse::task_progress(plan.task, TaskState{TaskState::Working{}}, 10.0, 0));
    const fs::path& root = context.root.path();
    // old_dir and new_dir are absolute, e.g. root/"app-1.0.8" and root/".app-1.0.9.installing",
    // while the descriptors next to them are what package application works through.
    ApplyJob job{
        plan.delta_base ? root / *plan.delta_base : root / opened->empty_tree->path,
        opened->old_tree,
        root / plan.new_tree,
        opened->new_tree.dir,
        opened->package,
        delta_update::TaskProgressReporter{plan.task, *responder.callback, responder.id, 10},
        plan.task.package_sha256(),
        context.applied_manifests};
    // Two levels of failure: an error of applied is the job itself failing on the pool, while a
    // value in *applied is the package's own DeltaError.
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
    // A flush error fails the task even though the tree was fully written.
    if (result) {
      // The run records the tree complete once every task has ended.
      auto flushed = co_await support::run_blocking(pool, &sync_tree, opened->new_tree.dir);
      if (!flushed) result = chained(std::move(flushed.error()));
    }
  }
  // Complete is sent only on success, before cleanup and metrics.
  if (result) {
    responder.send(
        UpdaterResponse::task_progress(plan.task, TaskState{TaskState::Complete{}}, 100.0, 0));
  }

  // Removal errors are dropped because the outcome is already decided; a leftover stays inside
  // download/incoming.
  if (empty_tree) {
    (void)co_await fs_utils::remove_dir_all_async(pool, context.root, *empty_tree);
  }

  // Filled on success and on failure alike, so each task sends one metrics record, with Failed
  // after it when the task failed.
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
  // Matches build_tree's ending for failures found before any tree was opened, so the task still
  // sends one metrics record before Failed. No empty tree exists yet to remove.
  metrics.update_id = context.update_id;
  metrics.duration_ms = duration_ms(started, std::chrono::steady_clock::now());
  metrics.success = false;
  metrics.arch_from = context.arch_from;
  responder.send(UpdaterResponse::analytics(UpdaterMetrics{std::move(metrics)}));
  return support::fail(report_task_failure(responder, task, std::move(cause)));
}

// The module's host directory, made below the root (or its staging tree)
// without following a link.
Result<void, IoError> make_host_dir(const InstallContext& context, const fs::path& host_dir,
                                    const StagedTree* staged) {
  // The staging tree opened at preparation already exists and is reached through its descriptor,
  // so nothing is created by path.
  if (staged != nullptr) return {};
  // Otherwise the host directory, published or staging, is made below the root along with every
  // missing level.
  return fs_utils::create_dir_all(context.root, host_dir.string());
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
  plan.package_sha256 = task.package_sha256;
  // For 1.0.9 this is ".app-1.0.9.installing" relative to the root. below_staged stays empty, so a
  // found staging tree is written through its own descriptor.
  plan.new_tree = installing_dir_path({}, task.version.version);
  plan.staged = find_staged(*context.staged, task.version.version);
  // A delta reads from the published tree of the version it was built against, e.g. "app-1.0.8".
  if (task.from_version) plan.delta_base = host_dir_path({}, *task.from_version);
  // Copied before task is moved into plan.task.
  const std::string sha256 = task.package_sha256;
  plan.task = TaskKind{TaskKind::HostInstall{std::move(task)}};

  responder.send(
      UpdaterResponse::task_progress(plan.task, TaskState{TaskState::Working{}}, 0.0, 0));
  // Checked only after Working 0, so a task with a malformed hash is first reported as started and
  // then as failed.
  if (!is_valid_package_sha256(sha256)) {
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
  // Built from a copy, because task is still read below.
  const TaskKind kind{TaskKind::ModuleInstall{task}};

  // The module's host directory first, before any answer.
  const fs::path host_dir = host_installed_in_run ? installing_dir_path({}, host_version)
                                                  : host_dir_path({}, host_version);
  // Only a host installed in this run has a staging tree. If find_staged finds none, make_host_dir
  // creates the staging path below the root instead.
  if (host_installed_in_run) plan.staged = find_staged(*context.staged, host_version);
  // Checked before make_host_dir, so a name that is not one path component never reaches the file
  // system.
  if (!is_valid_module_name(task.version.module.name)) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(invalid_module_name(task.version.module.name)));
  }
  // Made before Working 0 is sent. A failure here ends the task with metrics and Failed but no
  // Working report.
  auto host_made =
      co_await support::run_blocking(pool, &make_host_dir, context, host_dir, plan.staged);
  if (!host_made) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(std::move(host_made.error())));
  }

  responder.send(UpdaterResponse::task_progress(kind, TaskState{TaskState::Working{}}, 0.0, 0));
  plan.task = kind;
  plan.package_sha256 = task.package_sha256;
  if (!is_valid_package_sha256(task.package_sha256)) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(invalid_package_hash(task.package_sha256)));
  }
  // Under host_dir, so the module lands inside the staging directory when its host was installed
  // in this run.
  auto new_tree = module_dir_path(host_dir, task.version);
  if (!new_tree) {
    co_return end_early(responder, kind, std::move(plan.metrics), context, started,
                        ErrorChain::from(std::move(new_tree.error())));
  }
  plan.new_tree = std::move(*new_tree);
  // For example, host_dir ".app-1.0.9.installing" and new_tree
  // ".app-1.0.9.installing/modules/NAME-MV/NAME" give "modules/NAME-MV/NAME", which open_new_tree
  // makes below the staging descriptor.
  if (plan.staged != nullptr) plan.below_staged = plan.new_tree.lexically_relative(host_dir);
  if (task.from_version) {
    // The base keeps the module's name but takes the old module version. It is looked up under the
    // published directory of the old host version, never under a staging one.
    ModuleVersionIdentifier base = task.version;
    base.version = task.from_version->module_version;
    auto base_tree = module_dir_path(host_dir_path({}, task.from_version->host_version), base);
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
