#pragma once

// collect_garbage: removes the host and module versions nothing refers to,
// the "download" directory and, on platform win with architecture x64, the
// records and trees left by an x86 install; then writes the pruned host
// state back and compacts the state database.

#include <memory>
#include <string>
#include <string_view>

#include "fs_utils/src/root_dir.hpp"
#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/db/database.hpp"
#include "updater_client/src/lib/manifest_slots.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/settings.hpp"

namespace updater_client {

inline constexpr std::string_view kTransitionFlagName = ".win_arch_transition";
inline constexpr std::string_view kTransitionBlocked = "Blocked: Transition flag exists";

// "Success: Transition flag: {}, x86 metadata: {}" with true or false each.
std::string transition_success_text(bool flag_existed, bool x86_hosts_found);

// Every step of one collection on the operation's open connection, up to
// but not including its final answer; on platform win it may send one
// TransitionStatus record through `respond`.
asio::awaitable<support::ChainResult<void>> run_collection(
    support::BlockingPool& pool, SharedSettings settings,
    std::shared_ptr<const ManifestSlots> slots, Responder respond, Database database,
    fs_utils::RootDir root);

// The operation: opens the database exclusively under `database_label` (the
// dispatch table's "collect_garbage"), runs the collection, releases the
// database and answers Ok, or Error with Other carrying the failure.
asio::awaitable<void> collect_garbage(support::BlockingPool& pool, SharedSettings settings,
                                      std::shared_ptr<const ManifestSlots> slots, Responder respond,
                                      std::string database_label);

}  // namespace updater_client
