#pragma once

// What one installation ends with, without the run itself (and its executor).

#include <string>

#include "support/result.hpp"
#include "updater_client/src/identifiers.hpp"

namespace updater_bootstrap {

// The installed host version, or the text of the failure.
using InstallResult = support::Result<updater_client::HostVersionTriple, std::string>;

}  // namespace updater_bootstrap
