#pragma once

// The update run: brings the install under the root path to the latest (or
// pinned) update manifest. perform_update is the body of update_to_latest
// (and of repair); query_update_plan runs the same steps up to the plan and
// answers with it instead of carrying it out.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/api/url.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/lib/engine_context.hpp"
#include "updater_client/src/lib/manifest_slots.hpp"
#include "updater_client/src/lib/operation_database.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/responses.hpp"
#include "updater_client/src/settings.hpp"

namespace updater_client {

// Carried by UpdaterError InconsistentInstallerState when a plan would
// replace the host the program runs from.
inline constexpr std::string_view kRunningHostFormat =
    "Attempt to install host that is currently running. current_exe_path: {} "
    "host_install_path: {}";

// What a run is given besides its database and options.
struct UpdateRunContext {
  SharedSettings settings;
  SharedClient client;
  api::Url base_url;
  std::shared_ptr<const ManifestSlots> slots;
  Responder responder;
  // Requested when the engine closes: the manifest request and downloads
  // in flight give up.
  std::stop_token stop{};
  // The operation's label from the dispatch table (database_label), under
  // which it opens the state database.
  std::string database_label{};
};

// The run_operation description of an operation given `context`.
Operation run_context_operation(const UpdateRunContext& context, ErrorAnswer error_answer,
                                ConnectionRelease release);

// `path` made absolute: unchanged when it begins with "/", else joined to the
// working directory (whose failure is returned).
support::ChainResult<std::filesystem::path> absolute_from_cwd(const std::filesystem::path& path);

// Whether `path` lies in `dir`, compared component by component (so
// /r/app-1.0.9x/exe is not in /r/app-1.0.9).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& dir);

// Refuses a plan whose HostInstall would replace the tree `current_exe`
// runs from; the canonical forms are compared too, so a link to the running
// tree is recognised.
support::ChainResult<void> refuse_running_host(const std::filesystem::path& current_exe,
                                               const std::filesystem::path& root,
                                               const std::vector<TaskKind>& plan);

// The manifest applied, or the failure. Progress and analytics of the run's
// tasks go to the context's responder while it runs. `current_exe` is the
// running executable (empty when unknown).
asio::awaitable<support::ChainResult<UpdaterResponse::ManifestInfo>> perform_update(
    support::BlockingPool& pool, Database database, fs_utils::RootDir root, UpdateOptions options,
    UpdateRunContext context, Arch arch_from, std::filesystem::path current_exe);

// The process's own executable; empty when the system cannot tell.
std::filesystem::path running_executable_path();

// Hold the database exclusively under their labels and release it just
// before the final answer: ManifestInfo, or Error with the UpdaterError the
// failure holds (else Other carrying it); UpdatePlan, or Error with Other
// carrying the failure.
asio::awaitable<void> update_to_latest(support::BlockingPool& pool, UpdateRunContext context,
                                       UpdateOptions options);
asio::awaitable<void> query_update_plan(support::BlockingPool& pool, UpdateRunContext context,
                                        UpdateOptions options);

}  // namespace updater_client
