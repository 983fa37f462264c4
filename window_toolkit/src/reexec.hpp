#pragma once

#include <string>
#include <string_view>

namespace window_toolkit {

// Replaces the process by its own executable (/proc/self/exe) with the same
// arguments (argv[1..] as the process got them, read from
// /proc/self/cmdline), the same environment plus `marker`=1 (the program's
// name for the variable that marks the re-executed process; an earlier value
// is replaced) and the same standard streams. Returns only on failure, with
// the reason: the executable lookup's error text, or "Could not restart the
// X11 setup window: <error>" when the replacement itself fails.
std::string reexec_for_x11_retry(std::string_view marker);

}  // namespace window_toolkit
