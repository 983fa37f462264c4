#pragma once

// Filling the libwayland-client table (wayland_client.h) from the probe's
// handle of the Wayland client library.

#include <string>

#include "support/result.hpp"
#include "window_toolkit/src/library_probe.hpp"

namespace window_toolkit::wayland {

inline constexpr const char* kWaylandSymbolsError =
    "Could not load the required symbols from libwayland-client.so.0 / libwayland-client.so";

// Looks up every function and interface object of the table in the
// libwayland-client library among `libraries` and fills the table; fails
// with kWaylandSymbolsError when the library is not among them or lacks any
// of them (the table is then left unusable). The library must stay open
// while the table is used.
support::Result<void, std::string> check_wayland_symbols(const BackendLibraries& libraries);

// Whether the last check filled the table.
bool wayland_symbols_loaded();

// The same for one handle; true when everything was found.
bool load_wayland_symbols(void* handle);

// Copies the library's interface objects into ours (wayland_interfaces.cpp);
// false when one is missing.
bool copy_wayland_interfaces(void* handle);

}  // namespace window_toolkit::wayland
