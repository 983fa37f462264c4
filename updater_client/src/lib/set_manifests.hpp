#pragma once

// Sets one of the manifests the engine keeps besides the fetched one: an
// in-memory slot, or the known-good manifest in the state database.

#include <memory>
#include <optional>
#include <string_view>

#include "support/asio.hpp"
#include "updater_client/src/lib/manifest_slots.hpp"
#include "updater_client/src/lib/responder.hpp"
#include "updater_client/src/requests.hpp"
#include "updater_client/src/settings.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

inline constexpr std::string_view kNullKnownGood = "Can't set a null known-good manifest.";

// Holds the database exclusively under `database_label` (the dispatch
// table's "set_manifests") for every kind and releases it just before
// answering Ok, or Error with Other carrying the chain.
asio::awaitable<void> set_manifests(SharedSettings settings, std::shared_ptr<ManifestSlots> slots,
                                    Responder respond, std::optional<Manifest> manifest,
                                    ManifestKind kind, std::string database_label);

}  // namespace updater_client
