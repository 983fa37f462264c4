#pragma once

// Opening the display libraries of a back end by file name, and checking that
// the toolkit's loaders find every function they need in them. Nothing here
// is linked against a display library: every function and interface object
// is reached through tables filled by dlsym from these handles.

#include <span>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "window_toolkit/src/display_backend.hpp"

namespace window_toolkit {

// One library opened with RTLD_LAZY | RTLD_LOCAL; closed when dropped.
class LoadedLibrary {
 public:
  LoadedLibrary(void* handle, std::string file_name);
  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  void* handle() const { return handle_; }
  const std::string& file_name() const { return file_name_; }

 private:
  void* handle_;
  std::string file_name_;
};

// The file names of one group, tried in order; the first that loads counts.
struct LibraryGroup {
  std::vector<std::string> file_names;
};

// One library per group, in group order.
using BackendLibraries = std::vector<LoadedLibrary>;

// The back end's groups, in order.
std::span<const LibraryGroup> backend_library_groups(DisplayBackend backend);

// Opens the first loadable name of every group, in order. A group of which no
// name loads stops the probe with "Missing GUI library (<file>: <loader
// error>; ...)", one item per name tried; later groups are not tried.
support::Result<BackendLibraries, std::string> probe_libraries(
    std::span<const LibraryGroup> groups);

support::Result<BackendLibraries, std::string> probe_backend_libraries(DisplayBackend backend);

// Fills the toolkit's symbol tables for the back end from the probe's
// libraries and checks them in order, stopping at the first failure:
// the keyboard-map library's main and compose functions, then the Wayland
// client library's, or the X11 client library's (the loader's own text,
// naming the missing symbol) and the X11 keyboard-map library's. The
// libraries must stay open while the tables are used.
support::Result<void, std::string> check_backend_symbols(DisplayBackend backend,
                                                         const BackendLibraries& libraries);

}  // namespace window_toolkit
