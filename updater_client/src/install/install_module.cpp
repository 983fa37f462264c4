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

TaskResponder task_responder(const Responder& responder) {
  auto callback = responder.callback;
  ResponseCallback respond = [callback](request_id id, UpdaterResponse response) {
    (*callback)(id, std::move(response));
  };
  return TaskResponder{std::move(respond), responder.id};
}

// The running manifest when one is set, else the last successful update's.
DbResult<Manifest> chosen_manifest(const Database& database, const BootstrapSettings& settings,
                                   const ManifestSlots& slots) {
  if (auto running = slots.snapshot().running_update) return std::move(*running);
  auto last = get_latest_manifest(database, settings.host);
  if (!last) return support::fail(std::move(last.error()));
  // Read just after query_installed_versions found it, on the same
  // exclusive connection; kept as its answer should it be gone.
  if (!*last) return support::fail(ErrorChain::from(UpdaterError::no_current_version()));
  return std::move(**last);
}

}  // namespace

asio::awaitable<DbResult<void>> perform_module_install(support::BlockingPool& pool,
                                                       Database database, UpdateOptions options,
                                                       UpdateRunContext context, std::string name) {
  const SharedSettings settings = context.settings;
  auto versions = co_await query_installed_versions(pool, database, settings, context.slots);
  if (!versions) co_return support::fail(std::move(versions.error()));
  if (versions->current_modules.contains(name)) co_return DbResult<void>{};

  auto manifest = chosen_manifest(database, *settings, *context.slots);
  if (!manifest) co_return support::fail(std::move(manifest.error()));
  auto stored = get_hosts(database, settings->host);
  if (!stored) co_return support::fail(std::move(stored.error()));
  auto hosts =
      std::make_shared<std::vector<Host>>(std::move(*stored).value_or(std::vector<Host>()));

  auto chosen = choose_module_package(*manifest, name, *hosts, !module_forced(options, name));
  if (!chosen) co_return support::fail(ErrorChain::from(UpdaterError::no_such_module(name)));

  // A delta's module_version names its base, so the version installed is
  // always that of the full package, as in an update plan.
  const std::uint32_t target_version =
      manifest->host_updates.modules.find(name)->second.full.module_version;
  ModuleTaskIdentifier id{
      ModuleVersionIdentifier{
          ModuleIdentifier{
              HostVersionIdentifier{settings->host, manifest->host_updates.full.host_version},
              name},
          target_version},
      chosen->from_version, chosen->package.package_sha256, chosen->package.url};
  std::vector<TaskKind> tasks;
  tasks.push_back(TaskKind{TaskKind::ModuleInstall{std::move(id)}});

  ExecuteContext execute{*settings,
                         context.client,
                         context.base_url,
                         std::move(database),
                         task_responder(context.responder),
                         std::move(*manifest),
                         std::move(options),
                         settings->host.arch,
                         context.stop};
  co_return co_await execute_tasks(pool, std::move(execute), std::move(hosts), std::move(tasks));
}

namespace {

asio::awaitable<DbResult<void>> open_and_install(support::BlockingPool& pool,
                                                 UpdateRunContext context, UpdateOptions options,
                                                 std::string name) {
  // The name becomes a directory name and part of the database label:
  // refused before anything is opened.
  if (!is_valid_module_name(name)) {
    co_return support::fail(ErrorChain::from(invalid_module_name(name)));
  }
  auto database = co_await open_operation_database(context.settings, context.database_label);
  if (!database) co_return support::fail(std::move(database.error()));
  co_return co_await perform_module_install(pool, std::move(*database), std::move(options),
                                            std::move(context), std::move(name));
}

}  // namespace

asio::awaitable<void> install_module(support::BlockingPool& pool, UpdateRunContext context,
                                     UpdateOptions options, std::string name) {
  // The connection lives only in the awaited frames, so it is released
  // before the answer.
  Responder responder = context.responder;
  auto result =
      co_await open_and_install(pool, std::move(context), std::move(options), std::move(name));
  if (!result) {
    responder.send(error_response(std::move(result.error()), ErrorAnswer::Extract));
    co_return;
  }
  responder.send({UpdaterResponse::Ok{}});
}

}  // namespace updater_client
