#pragma once

// The labels under which the engine's operations open the state database,
// and the exclusive open they all begin with (every operation but ping).

#include <optional>
#include <string>
#include <string_view>

#include "support/asio.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/lib/settings.hpp"
#include "updater_client/src/requests.hpp"

namespace updater_client {

inline constexpr std::string_view kQueryUpdatePlanLabel = "query_update_plan";
inline constexpr std::string_view kQueryCurrentVersionLabel = "query_current_version";
inline constexpr std::string_view kUpdateToLatestLabel = "update_to_latest";
inline constexpr std::string_view kRepairLabel = "repair";
inline constexpr std::string_view kCollectGarbageLabel = "collect_garbage";
inline constexpr std::string_view kSetManifestsLabel = "set_manifests";

// "install_module(" + the module name + ")".
std::string install_module_label(std::string_view module_name);

// The label of the request's operation; none for Ping, which opens nothing.
std::optional<std::string> database_label(const UpdaterRequest& request);

// Opens the settings' state database exclusively under `label`, waiting as
// long as another connection holds it.
asio::awaitable<DbResult<Database>> open_operation_database(SharedSettings settings,
                                                            std::string label);

}  // namespace updater_client
