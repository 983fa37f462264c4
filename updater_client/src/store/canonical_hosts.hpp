#pragma once

// The host state read the fast way, for the text that hosts_to_json writes.

#include <optional>
#include <string_view>
#include <vector>

#include "updater_client/src/install_records.hpp"

namespace updater_client {

// The records of a host state whose text is exactly the one hosts_to_json
// gives for them; absent for any other text, which hosts_from_json reads
// (with its messages for what is wrong).
std::optional<std::vector<Host>> read_canonical_hosts(std::string_view text);

}  // namespace updater_client
