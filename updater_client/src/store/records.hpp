#pragma once

// The host state and the stored update manifests in the state database.

#include <optional>
#include <string_view>
#include <vector>

#include "updater_client/src/db/database.hpp"
#include "updater_client/src/identifiers.hpp"
#include "updater_client/src/install_records.hpp"
#include "updater_client/src/update_manifest.hpp"

namespace updater_client {

// The install records of a host line. No row is an absent host state, which
// is not the same as an empty list.
support::ChainResult<std::optional<std::vector<Host>>> get_hosts(const Database& db,
                                                                 const HostIdentifier& host);
// Replaces the install records of a host line.
support::ChainResult<void> put_hosts(const Database& db, const HostIdentifier& host,
                                     const std::vector<Host>& hosts);
// Stores a manifest under `key` ("latest/..." or "known_good/...").
support::ChainResult<void> put_manifest(const Database& db, std::string_view key,
                                        const Manifest& manifest);
// The manifest last applied to a host line, absent when none is stored.
support::ChainResult<std::optional<Manifest>> get_latest_manifest(const Database& db,
                                                                  const HostIdentifier& host);

}  // namespace updater_client
