/*
 * Drives check_wayland_symbols with libraries opened through dlopen and registered under a chosen
 * name: the real libwayland-client, and libm posing either as it or as another library. A passing
 * check fills the ub_wl_client function table and gives the toolkit's own wl_*_interface objects
 * the library's contents. Failing checks return fixed error texts.
 */
#include "window_toolkit/src/wayland/wayland_symbols.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "window_toolkit/src/wayland/wayland_client.h"

namespace window_toolkit::wayland {
namespace {

// Yields an empty list when dlopen fails, which the callers' size assertions then report with
// dlerror().
BackendLibraries open_as(const char* file, const char* name) {
  BackendLibraries libraries;
  void* handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (handle != nullptr) libraries.emplace_back(handle, name);
  return libraries;
}

TEST(WaylandSymbols, TheRealLibraryFillsTheTableAndTheInterfaceCopies) {
  const BackendLibraries libraries = open_as("libwayland-client.so.0", "libwayland-client.so.0");
  ASSERT_EQ(libraries.size(), 1u) << dlerror();
  ASSERT_TRUE(check_wayland_symbols(libraries));
  EXPECT_TRUE(wayland_symbols_loaded());
  EXPECT_EQ(ub_wl_client.p_wl_display_connect, dlsym(libraries[0].handle(), "wl_display_connect"));
  EXPECT_NE(ub_wl_client.p_wl_proxy_marshal_flags, nullptr);
  // Our own objects, at our addresses, with the library's contents.
  const auto* library_output =
      static_cast<const wl_interface*>(dlsym(libraries[0].handle(), "wl_output_interface"));
  ASSERT_NE(library_output, nullptr);
  // Distinct addresses but equal fields show that the interface was copied rather than aliased to
  // the library's symbol.
  EXPECT_NE(&wl_output_interface, library_output);
  EXPECT_STREQ(wl_output_interface.name, "wl_output");
  EXPECT_EQ(wl_output_interface.version, library_output->version);
  EXPECT_EQ(wl_output_interface.events, library_output->events);
  EXPECT_STREQ(wl_registry_interface.name, "wl_registry");
  EXPECT_STREQ(wl_shm_pool_interface.name, "wl_shm_pool");
}

TEST(WaylandSymbols, ALibraryWithoutTheFunctionsFailsWithTheFixedText) {
  // libm has none of the Wayland functions, so registering it under the Wayland name makes the
  // lookup itself fail.
  const BackendLibraries libraries = open_as("libm.so.6", "libwayland-client.so.0");
  ASSERT_EQ(libraries.size(), 1u) << dlerror();
  const auto checked = check_wayland_symbols(libraries);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "Could not load the required symbols from libwayland-client.so.0 / "
            "libwayland-client.so");
  EXPECT_FALSE(wayland_symbols_loaded());
}

TEST(WaylandSymbols, NoWaylandLibraryAmongTheLibrariesFails) {
  // With no library under the Wayland name, the generic kWaylandSymbolsError comes back.
  const BackendLibraries libraries = open_as("libm.so.6", "libxkbcommon.so.0");
  ASSERT_EQ(libraries.size(), 1u) << dlerror();
  const auto checked = check_wayland_symbols(libraries);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kWaylandSymbolsError);
}

}  // namespace
}  // namespace window_toolkit::wayland
