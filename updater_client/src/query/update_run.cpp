/*
 * Carries out an update run and its dry-run counterpart. read_run_inputs reconciles host
 * directories, takes the pinned manifest or fetches the latest one, and loads the stored hosts.
 * perform_update keeps the hosts whose trees are present and may skip an optional update when
 * everything is already installed. Otherwise it builds the task plan, refuses it if it would
 * replace the running host's tree, and executes it. answer_plan stops once the plan is built.
 * update_to_latest and query_update_plan wrap these bodies in run_operation, which supplies the
 * database and root.
 */
#include "updater_client/src/query/update_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "delta_update/src/lib/path.hpp"
#include "support/io_error.hpp"
#include "updater_client/src/api/manifest_request.hpp"
#include "updater_client/src/db/key_values.hpp"
#include "updater_client/src/error.hpp"
#include "updater_client/src/install/execute.hpp"
#include "updater_client/src/install/install_tree.hpp"
#include "updater_client/src/install/plan.hpp"
#include "updater_client/src/install/reconcile.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/query/installed_versions.hpp"
#include "updater_client/src/store/records.hpp"

namespace updater_client {

using support::ErrorChain;

support::ChainResult<std::filesystem::path> absolute_from_cwd(const std::filesystem::path& path) {
  // Only a leading '/' counts as absolute. Any other path is joined to the working directory, so
  // "bin/exe" with working directory "/w" becomes "/w/bin/exe".
  if (path.native().starts_with('/')) return path;
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (error) return support::fail(ErrorChain::from(support::IoError::from_os(error.value())));
  return cwd / path;
}

namespace {

// The components that name something, a leading "/" kept: an absolute path
// never starts with a relative one.
std::vector<std::string_view> components(const std::filesystem::path& path) {
  std::vector<std::string_view> parts = delta_update::path_components(path.native());
  // Dropping a leading "." makes "./a/b" and "a/b" produce the same components.
  if (!parts.empty() && parts.front() == ".") parts.erase(parts.begin());
  return parts;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  // weakly_canonical resolves links in the part of the path that exists. On any error the path is
  // used as given, so the comparison still happens on the raw form.
  return error ? path : canonical;
}

}  // namespace

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto in = components(path);
  const auto prefix = components(dir);
  // Equal component lists match, so a host directory counts as lying in itself. A prefix with more
  // components than the path never matches.
  if (prefix.size() > in.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), in.begin());
}

support::ChainResult<void> refuse_running_host(const std::filesystem::path& current_exe,
                                               const std::filesystem::path& root,
                                               const std::vector<TaskKind>& plan) {
  auto exe = absolute_from_cwd(current_exe);
  if (!exe) return support::fail(std::move(exe.error()));
  const auto exe_canonical = canonical_or_same(*exe);
  // Only HostInstall tasks can replace a host tree; every other task kind is skipped.
  for (const auto& task : plan) {
    const auto* host = task.get_if<TaskKind::HostInstall>();
    if (!host) continue;
    auto dir = absolute_from_cwd(host_dir_path(root, host->id.version.version));
    if (!dir) return support::fail(std::move(dir.error()));
    // A match on either the plain absolute forms or the canonical forms refuses the plan. A
    // failure to read the working directory fails the whole check.
    if (path_starts_with(*exe, *dir) || path_starts_with(exe_canonical, canonical_or_same(*dir))) {
      return support::fail(ErrorChain::from(UpdaterError::inconsistent_installer_state(
          fmt::format(fmt::runtime(kRunningHostFormat), exe->string(), dir->string()))));
    }
  }
  return {};
}

std::filesystem::path running_executable_path() {
  std::error_code error;
  // /proc/self/exe is the Linux procfs link to the running executable. When it cannot be read, the
  // empty path is returned instead of an error.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

namespace {

// Keeps the API result inside the value returned by run_blocking, so a failure of the pool itself
// stays separate from an ApiError of the request.
struct FetchOutcome {
  support::Result<Manifest, api::ApiError> manifest;
};

struct RunInputs {
  Manifest manifest;
  std::vector<Host> hosts;
};

// Steps shared with the query: reconcile, the manifest, the host state.
asio::awaitable<support::ChainResult<RunInputs>> read_run_inputs(support::BlockingPool& pool,
                                                                 Database database,
                                                                 fs_utils::RootDir root,
                                                                 UpdateOptions options,
                                                                 UpdateRunContext context) {
  const auto& settings = *context.settings;
  auto reconciled = co_await reconcile_host_dirs(pool, root, settings.host, database);
  if (!reconciled) co_return support::fail(std::move(reconciled.error()));

  // A pinned manifest takes precedence, skipping the fetch together with the install id and
  // version lookups it needs.
  std::optional<Manifest> manifest = snapshot_pinned_manifest(*context.slots);
  if (!manifest) {
    // Used only for the client version sent with the request. When this query fails, the request
    // simply goes out without a client version.
    auto versions =
        co_await query_installed_versions(pool, database, root, context.settings, context.slots);
    std::optional<std::string> install_id;
    {
      auto guard = database.lock();
      auto read = get_install_id(guard);
      if (!read) co_return support::fail(std::move(read.error()));
      install_id = std::move(*read);
    }
    std::optional<std::uint32_t> client_version;
    if (versions && versions->last_successful_update)
      client_version = versions->last_successful_update->metadata_version;
    // Every input is captured by value, so the call running on the pool refers to none of this
    // coroutine's locals.
    auto fetch = [client = context.client, base_url = context.base_url, host = settings.host,
                  install_id, platform_version = settings.platform_version, client_version,
                  timeout = options.manifest_timeout_ms, stop = context.stop] {
      return FetchOutcome{api::fetch_latest_manifest(
          *client, base_url, host, install_id, platform_version, client_version, timeout, stop)};
    };
    auto fetched = co_await support::run_blocking(pool, std::move(fetch));
    // Two failures are possible: run_blocking itself failing, and the request returning an
    // ApiError. Each is turned into a chain.
    if (!fetched) co_return support::fail(ErrorChain::from(std::move(fetched.error())));
    if (!fetched->manifest)
      co_return support::fail(ErrorChain::from(std::move(fetched->manifest.error())));
    manifest = std::move(*fetched->manifest);
  }

  auto hosts = get_hosts(database, settings.host);
  if (!hosts) co_return support::fail(std::move(hosts.error()));
  co_return RunInputs{std::move(*manifest), hosts->value_or(std::vector<Host>{})};
}

// Runs host_tree_present synchronously for each host; a host whose tree is missing is left out of
// planning.
std::vector<Host> present_hosts(const fs_utils::RootDir& root, const std::vector<Host>& hosts) {
  std::vector<Host> present;
  for (const auto& host : hosts)
    if (host_tree_present(root, host)) present.push_back(host);
  return present;
}

support::ChainResult<bool> compute_all_installed(const Database& database,
                                                 const BootstrapSettings& settings,
                                                 const std::vector<Host>& installed_present) {
  bool all_installed = true;
  // On OSX, all_installed also needs a present Installed host at the last update's host version.
  // With no last update it is false.
  if (settings.host.platform == Platform::OSX) {
    auto last = get_latest_manifest(database, settings.host);
    if (!last) return support::fail(std::move(last.error()));
    if (!*last) {
      all_installed = false;
    } else {
      const auto& version = (*last)->host_updates.full.host_version;
      all_installed = std::any_of(installed_present.begin(), installed_present.end(),
                                  [&](const Host& h) { return h.host_version.version == version; });
    }
  }
  // Each present Installed host must hold every module its own latest manifest lists as required,
  // in the Installed state. A failed or empty manifest read counts as not installed rather than
  // failing the run.
  for (const auto& host : installed_present) {
    auto last = get_latest_manifest(database, host.host_version.host);
    if (!last || !*last) {
      all_installed = false;
      continue;
    }
    for (const auto& name : (*last)->host_updates.required_modules) {
      auto module = std::find_if(host.modules.begin(), host.modules.end(), [&](const Module& m) {
        return m.module_version.module.name == name;
      });
      if (module == host.modules.end() || module->install_state != InstallState::Installed)
        all_installed = false;
    }
  }
  // With no present Installed host nothing counts as installed, even though the loops above never
  // cleared the flag.
  if (installed_present.empty()) all_installed = false;
  return all_installed;
}

}  // namespace

asio::awaitable<support::ChainResult<UpdaterResponse::ManifestInfo>> perform_update(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, UpdateOptions options,
    UpdateRunContext context, Arch arch_from, std::filesystem::path current_exe) {
  const auto& settings = *context.settings;
  auto inputs = co_await read_run_inputs(pool, database, root, options, context);
  if (!inputs) co_return support::fail(std::move(inputs.error()));
  auto& manifest = inputs->manifest;

  // candidates keeps the present hosts in any state for planning. The Installed subset only feeds
  // the skip decision.
  std::vector<Host> candidates = present_hosts(root, inputs->hosts);
  std::vector<Host> installed_present;
  for (const auto& host : candidates)
    if (host.install_state == InstallState::Installed) installed_present.push_back(host);

  auto all_installed = compute_all_installed(database, settings, installed_present);
  if (!all_installed) co_return support::fail(std::move(all_installed.error()));
  // The update is skipped only when the caller asked, the manifest marks it as not required, and
  // all_installed holds. The manifest is still answered, and no task runs.
  if (options.skip_optional_update && manifest.required_update == false && *all_installed)
    co_return UpdaterResponse::ManifestInfo{std::move(manifest)};

  std::vector<TaskKind> plan = build_update_plan(settings.host, candidates, manifest, options);
  // Checked after planning and before any task runs, so a refused plan executes nothing.
  auto refused = refuse_running_host(current_exe, root.path(), plan);
  if (!refused) co_return support::fail(std::move(refused.error()));

  ExecuteContext execute{
      settings,          root,     context.client, context.base_url, database,
      context.responder, manifest, options,        arch_from,        context.stop};
  // Execution receives all stored hosts, not only the present ones the plan was built from.
  auto executed =
      co_await execute_tasks(pool, std::move(execute), std::move(inputs->hosts), std::move(plan));
  if (!executed) co_return support::fail(std::move(executed.error()));
  co_return UpdaterResponse::ManifestInfo{std::move(manifest)};
}

namespace {

asio::awaitable<support::ChainResult<UpdaterResponse>> answer_plan(support::BlockingPool& pool,
                                                                   Database database,
                                                                   fs_utils::RootDir root,
                                                                   UpdateRunContext context,
                                                                   UpdateOptions options) {
  // settings is kept as a separate copy because context is moved into read_run_inputs below.
  auto settings = context.settings;
  auto inputs =
      co_await read_run_inputs(pool, std::move(database), root, options, std::move(context));
  if (!inputs) co_return support::fail(std::move(inputs.error()));
  const auto candidates = present_hosts(root, inputs->hosts);
  // The plan is built the same way perform_update builds it, but without the skip-optional check.
  co_return UpdaterResponse{UpdaterResponse::UpdatePlan{
      build_update_plan(settings->host, candidates, inputs->manifest, options)}};
}

}  // namespace

Operation run_context_operation(const UpdateRunContext& context, ErrorAnswer error_answer,
                                ConnectionRelease release) {
  return Operation{.settings = context.settings,
                   .database_label = context.database_label,
                   .responder = context.responder,
                   .error_answer = error_answer,
                   .release = release};
}

asio::awaitable<void> update_to_latest(support::BlockingPool& pool, UpdateRunContext context,
                                       UpdateOptions options) {
  Operation operation =
      run_context_operation(context, ErrorAnswer::Extract, ConnectionRelease::BeforeAnswer);
  // arch_from is the configured host's arch, and the executable path is read each time the body
  // runs.
  OperationBody body = [pool = &pool, context, options](Database database, fs_utils::RootDir root) {
    return answer_with(perform_update(*pool, std::move(database), std::move(root), options, context,
                                      context.settings->host.arch, running_executable_path()));
  };
  co_await run_operation(std::move(operation), std::move(body));
}

asio::awaitable<void> query_update_plan(support::BlockingPool& pool, UpdateRunContext context,
                                        UpdateOptions options) {
  Operation operation =
      run_context_operation(context, ErrorAnswer::Wrap, ConnectionRelease::BeforeAnswer);
  OperationBody body = [pool = &pool, context, options](Database database, fs_utils::RootDir root) {
    return answer_plan(*pool, std::move(database), std::move(root), context, options);
  };
  co_await run_operation(std::move(operation), std::move(body));
}

}  // namespace updater_client
