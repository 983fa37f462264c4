/*
 * Fills the global ub_wl_client function table and the copied interface objects from an already
 * opened libwayland-client handle. loaded records whether the last attempt found every symbol.
 */
#include "window_toolkit/src/wayland/wayland_symbols.hpp"

#include <dlfcn.h>

#include <string_view>

#include "window_toolkit/src/wayland/wayland_client.h"

extern "C" {
struct ub_wl_client_functions ub_wl_client;
}

namespace window_toolkit::wayland {

namespace {
bool loaded = false;
}  // namespace

bool wayland_symbols_loaded() { return loaded; }

bool load_wayland_symbols(void* handle) {
  bool complete = true;
// Every lookup runs even after a miss, so the whole table is overwritten; a missing symbol only
// clears complete.
#define UB_WL_LOAD_FUNCTION(name)                                                                  \
  ub_wl_client.p_##name = reinterpret_cast<decltype(ub_wl_client.p_##name)>(dlsym(handle, #name)); \
  if (ub_wl_client.p_##name == nullptr) complete = false;
  UB_WL_CLIENT_FUNCTIONS(UB_WL_LOAD_FUNCTION)
#undef UB_WL_LOAD_FUNCTION
  loaded = copy_wayland_interfaces(handle) && complete;
  return loaded;
}

support::Result<void, std::string> check_wayland_symbols(const BackendLibraries& libraries) {
  // Cleared first, so a failed search or an absent library leaves the table reported as not
  // loaded.
  loaded = false;
  for (const LoadedLibrary& library : libraries) {
    if (std::string_view(library.file_name()).starts_with("libwayland-client")) {
      if (load_wayland_symbols(library.handle())) return {};
      break;
    }
  }
  return support::fail(std::string(kWaylandSymbolsError));
}

}  // namespace window_toolkit::wayland
