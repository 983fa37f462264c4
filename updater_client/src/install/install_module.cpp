/*
 * install_module takes an operation from the run context and refuses a name that is not one path
 * component. Otherwise it runs perform_module_install inside run_operation, using the database and
 * root that run_operation opens. perform_module_install first asks query_installed_versions
 * whether the module is already current, and stops with success if it is. Otherwise it picks a
 * manifest through chosen_manifest, loads the stored hosts and chooses a package. It then hands a
 * single ModuleInstall task to execute_tasks, with an ExecuteContext built from the run context.
 */
#include "updater_client/src/install/install_module.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "updater_client/src/error.hpp"
#include "updater_client/src/install/execute.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/install/plan.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/query/installed_versions.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

namespace {

using support::ErrorChain;

// The running manifest when one is set, else the last successful update's.
support::ChainResult<Manifest> chosen_manifest(const Database& database,
                                               const BootstrapSettings& settings,
                                               const ManifestSlots& slots) {
  // The running manifest in the slots' snapshot takes precedence over anything stored in the
  // database.
  if (auto running = slots.snapshot().running_update) return std::move(*running);
  auto last = get_latest_manifest(database, settings.host);
  // A database read error is passed up as it is; a read that finds no manifest is handled on the
  // next line.
  if (!last) return support::fail(std::move(last.error()));
  // Read just after query_installed_versions found it, on the same
  // exclusive connection; kept as its answer should it be gone.
  if (!*last) return support::fail(ErrorChain::from(UpdaterError::no_current_version()));
  return std::move(**last);
}

}  // namespace

asio::awaitable<support::ChainResult<void>> perform_module_install(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, UpdateOptions options,
    UpdateRunContext context, std::string name) {
  const SharedSettings settings = context.settings;
  auto versions = co_await query_installed_versions(pool, database, root, settings, context.slots);
  if (!versions) co_return support::fail(std::move(versions.error()));
  // A module that is already current returns success before any manifest, host or disk work, so a
  // repeated request does nothing.
  if (versions->current_modules.contains(name)) co_return support::ChainResult<void>{};

  auto manifest = chosen_manifest(database, *settings, *context.slots);
  if (!manifest) co_return support::fail(std::move(manifest.error()));
  auto stored = get_hosts(database, settings->host);
  if (!stored) co_return support::fail(std::move(stored.error()));
  // No stored hosts reads as an empty list rather than a failure, and that list is what both
  // choose_module_package and execute_tasks receive.
  std::vector<Host> hosts = std::move(*stored).value_or(std::vector<Host>());

  auto chosen = choose_module_package(*manifest, name, hosts, !module_forced(options, name));
  // Any empty choice from choose_module_package is reported as NoSuchModule naming the module,
  // whatever the package chooser's reason was.
  if (!chosen) co_return support::fail(ErrorChain::from(UpdaterError::no_such_module(name)));

  // A delta's module_version names its base, so the version installed is
  // always that of the full package, as in an update plan.
  const std::uint32_t target_version =
      manifest->host_updates.modules.find(name)->second.full.module_version;
  // The identifier combines the full host update's host version and the full package's module
  // version with the chosen package's from_version, hash and url, and the chosen package may be a
  // delta.
  ModuleTaskIdentifier id{
      ModuleVersionIdentifier{
          ModuleIdentifier{
              HostVersionIdentifier{settings->host, manifest->host_updates.full.host_version},
              name},
          target_version},
      chosen->from_version, chosen->package.package_sha256, chosen->package.url};
  std::vector<TaskKind> tasks;
  tasks.push_back(TaskKind{TaskKind::ModuleInstall{std::move(id)}});

  // arch_from is set to the stored host settings' arch, and the run context's stop token is passed
  // on so that closing the engine fails the download in progress.
  ExecuteContext execute{
      *settings,           std::move(root),   context.client,       context.base_url,
      std::move(database), context.responder, std::move(*manifest), std::move(options),
      settings->host.arch, context.stop};
  co_return co_await execute_tasks(pool, std::move(execute), std::move(hosts), std::move(tasks));
}

asio::awaitable<void> install_module(support::BlockingPool& pool, UpdateRunContext context,
                                     UpdateOptions options, std::string name) {
  // Failures are answered with the UpdaterError extracted from the chain, and the connection is
  // released before that answer goes out.
  Operation operation =
      run_context_operation(context, ErrorAnswer::Extract, ConnectionRelease::BeforeAnswer);
  // The name becomes a directory name and part of the database label:
  // refused before anything is opened.
  if (!is_valid_module_name(name)) {
    operation.responder.send(
        error_response(ErrorChain::from(invalid_module_name(name)), operation.error_answer));
    co_return;
  }
  // The body holds the pool by pointer and copies of context, options and name, so it still has
  // them when run_operation calls it later with the opened database and root.
  OperationBody body = [pool = &pool, context, options, name](Database database,
                                                              fs_utils::RootDir root) {
    return answer_with(perform_module_install(*pool, std::move(database), std::move(root), options,
                                              context, name));
  };
  co_await run_operation(std::move(operation), std::move(body));
}

}  // namespace updater_client
