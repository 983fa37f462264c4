// Storage for our copies of libwayland-client's interface objects. The
// protocol headers declare them const (through the renaming macros of
// wayland_client.h), so this file must not include them: the objects are
// written once, when the table is filled, before any protocol object exists.

#include <dlfcn.h>
#include <wayland-util.h>

#include "window_toolkit/src/wayland/wayland_client_list.h"
#include "window_toolkit/src/wayland/wayland_symbols.hpp"

extern "C" {
#define UB_WL_INTERFACE_STORAGE(name) struct wl_interface ub_##name;
UB_WL_CLIENT_INTERFACES(UB_WL_INTERFACE_STORAGE)
#undef UB_WL_INTERFACE_STORAGE
}

namespace window_toolkit::wayland {

bool copy_wayland_interfaces(void* handle) {
  bool complete = true;
#define UB_WL_COPY_INTERFACE(name)                                                         \
  if (const auto* found = static_cast<const struct wl_interface*>(dlsym(handle, #name))) { \
    ub_##name = *found;                                                                    \
  } else {                                                                                 \
    complete = false;                                                                      \
  }
  UB_WL_CLIENT_INTERFACES(UB_WL_COPY_INTERFACE)
#undef UB_WL_COPY_INTERFACE
  return complete;
}

}  // namespace window_toolkit::wayland
