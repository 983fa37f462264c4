/*
 * Keeps each back end's ordered list of library groups and opens them with dlopen, then fills and
 * checks the symbol tables from the opened handles. probe_libraries returns one LoadedLibrary per
 * group in group order, and check_backend_symbols depends on that order to find libxkbcommon by
 * fixed index. So a caller probes a back end first and passes that same result, for the same back
 * end, to check_backend_symbols.
 */
#include "window_toolkit/src/library_probe.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "support/broken_invariant.hpp"
#include "window_toolkit/src/backend.hpp"
#include "window_toolkit/src/symbol_loader.hpp"
#include "window_toolkit/src/wayland/wayland_symbols.hpp"
#include "window_toolkit/src/xkb_symbols.hpp"

namespace window_toolkit {

namespace {

// Index 1 must stay libxkbcommon, because wayland_xkb_index points there.
const std::array<LibraryGroup, 2> wayland_groups = {
    LibraryGroup{{"libwayland-client.so.0", "libwayland-client.so"}},
    LibraryGroup{{"libxkbcommon.so.0", "libxkbcommon.so"}},
};

// libxkbcommon sits at index 5 to match x11_xkb_index, so reordering these groups means changing
// that constant too. libxcb is tried only by its versioned name.
const std::array<LibraryGroup, 7> x11_groups = {
    LibraryGroup{{"libX11.so.6", "libX11.so"}},
    LibraryGroup{{"libXcursor.so.1", "libXcursor.so"}},
    LibraryGroup{{"libX11-xcb.so.1", "libX11-xcb.so"}},
    LibraryGroup{{"libXi.so.6", "libXi.so"}},
    LibraryGroup{{"libxcb.so.1"}},
    LibraryGroup{{"libxkbcommon.so.0", "libxkbcommon.so"}},
    LibraryGroup{{"libxkbcommon-x11.so.0", "libxkbcommon-x11.so"}},
};

// Where libxkbcommon sits among each back end's groups.
constexpr std::size_t wayland_xkb_index = 1;
constexpr std::size_t x11_xkb_index = 5;

constexpr const char* xkb_error =
    "Could not load the required symbols from libxkbcommon.so.0 / libxkbcommon.so";

}  // namespace

std::span<const LibraryGroup> backend_library_groups(DisplayBackend backend) {
  switch (backend) {
    case DisplayBackend::Wayland:
      return wayland_groups;
    case DisplayBackend::X11:
      return x11_groups;
  }
  // Reached only for a value outside the enum's named ones; the empty span makes probe_libraries
  // succeed with no libraries.
  return {};
}

support::Result<BackendLibraries, std::string> probe_libraries(
    std::span<const LibraryGroup> groups) {
  BackendLibraries libraries;
  libraries.reserve(groups.size());
  for (const LibraryGroup& group : groups) {
    std::string tried;
    bool opened = false;
    for (const std::string& name : group.file_names) {
      // Clears any earlier error, so that the dlerror after a failed dlopen reports this attempt
      // only.
      dlerror();
      void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (handle != nullptr) {
        // The handle's ownership passes to LoadedLibrary, which closes it when dropped.
        libraries.emplace_back(handle, name);
        opened = true;
        break;
      }
      const char* loader_error = dlerror();
      // Builds "libX11.so.6: <error>; libX11.so: <error>" across the names of the group.
      if (!tried.empty()) tried += "; ";
      tried += name;
      tried += ": ";
      tried += loader_error != nullptr ? loader_error : "unknown error";
    }
    // The libraries opened for earlier groups are dropped with the vector on this return.
    if (!opened) return support::fail("Missing GUI library (" + tried + ")");
  }
  return libraries;
}

support::Result<BackendLibraries, std::string> probe_backend_libraries(DisplayBackend backend) {
  return probe_libraries(backend_library_groups(backend));
}

support::Result<void, std::string> check_backend_symbols(DisplayBackend backend,
                                                         const BackendLibraries& libraries) {
  // A list of any other length would make the fixed xkb index below point at the wrong library or
  // past the end.
  if (libraries.size() != backend_library_groups(backend).size()) {
    support::broken_invariant(
        fmt::format("invariant: check_backend_symbols needs one library per group of {}",
                    display_backend_name(backend).data()));
  }
  // Any value other than Wayland is treated as X11 here.
  const std::size_t xkb_index =
      backend == DisplayBackend::Wayland ? wayland_xkb_index : x11_xkb_index;
  const LoadedLibrary& xkb_library = libraries[xkb_index];
  // The fixed text below replaces the loader's own message for this library.
  if (!load_xkb_symbols(xkb_library.handle(), xkb_library.file_name())) {
    return support::fail(std::string(xkb_error));
  }
  switch (backend) {
    case DisplayBackend::Wayland:
      return wayland::check_wayland_symbols(libraries);
    case DisplayBackend::X11:
      return x11::check_x11_symbols(libraries);
  }
  return {};
}

}  // namespace window_toolkit
