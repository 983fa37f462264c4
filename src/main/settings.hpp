#pragma once

// The program's names for the settings it builds and the update engine
// reads; the type is updater_client/src/settings.hpp.

#include "updater_client/src/settings.hpp"

namespace updater_bootstrap {

using BootstrapSettings = updater_client::BootstrapSettings;
using SharedSettings = updater_client::SharedSettings;

}  // namespace updater_bootstrap
