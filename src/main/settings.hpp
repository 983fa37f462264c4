#pragma once

// The program builds the settings that the update engine reads.

#include "updater_client/src/settings.hpp"

namespace updater_bootstrap {

using BootstrapSettings = updater_client::BootstrapSettings;
using SharedSettings = updater_client::SharedSettings;

}  // namespace updater_bootstrap
