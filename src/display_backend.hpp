#pragma once

#include "window_toolkit/src/display_backend.hpp"

namespace updater_bootstrap {

using window_toolkit::display_backend_name;
using window_toolkit::DisplayBackend;

}  // namespace updater_bootstrap
