/*
 * Looks one symbol up by name in an opened library handle, turning a failed lookup into a readable
 * error text.
 */
#include "window_toolkit/src/symbol_loader.hpp"

#include <dlfcn.h>

namespace window_toolkit {

bool load_symbol(void* handle, std::string_view file_name, const char* name, void** slot,
                 std::string& error) {
  // Clears stale errors, so a non-null dlerror afterwards belongs to this dlsym; a null address
  // without an error also fails.
  dlerror();
  void* address = dlsym(handle, name);
  const char* loader_error = dlerror();
  if (address == nullptr || loader_error != nullptr) {
    error = "Could not load the symbol `";
    error += name;
    error += "` from ";
    error += file_name;
    if (loader_error != nullptr) {
      error += ": ";
      error += loader_error;
    }
    return false;
  }
  *slot = address;
  return true;
}

}  // namespace window_toolkit
