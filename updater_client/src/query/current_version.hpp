#pragma once

// The current-version query: answers VersionInfo, or Error with Other
// carrying the failure's chain unchanged (also a NoCurrentVersion).

#include <memory>

#include "support/asio.hpp"
#include "support/blocking_pool.hpp"
#include "updater_client/src/lib/manifest_slots.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/settings.hpp"

namespace updater_client {

// Holds the database exclusively under `database_label` (the dispatch
// table's "query_current_version") and releases it just before answering.
asio::awaitable<void> query_current_version(support::BlockingPool& pool, SharedSettings settings,
                                            std::shared_ptr<const ManifestSlots> slots,
                                            Responder respond, std::string database_label);

}  // namespace updater_client
