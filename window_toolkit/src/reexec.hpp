#pragma once

#include <string>

#include "support/result.hpp"

namespace window_toolkit {

// Replaces the process by its own executable (/proc/self/exe) with the same
// arguments (argv[1..] as the process got them, read from
// /proc/self/cmdline), the same environment plus
// QUILLAR_BOOTSTRAP_X11_RETRY=1 and the same standard streams. Returns only
// on failure, with the reason: the executable lookup's error text, or
// "Could not restart the X11 setup window: <error>" when the replacement
// itself fails.
std::string reexec_for_x11_retry();

// The name of the variable that marks the re-executed process.
inline constexpr const char* kX11RetryVariable = "QUILLAR_BOOTSTRAP_X11_RETRY";

}  // namespace window_toolkit
