#pragma once

// Filling a table of function pointers from one opened library. dlsym on a
// handle also searches the libraries that library depends on.

#include <string>
#include <string_view>

namespace window_toolkit {

// Looks `name` up in `handle`; on failure returns false and sets `error` to
// "Could not load the symbol `<name>` from <file_name>: <loader error>".
bool load_symbol(void* handle, std::string_view file_name, const char* name, void** slot,
                 std::string& error);

template <class Fn>
bool load_function(void* handle, std::string_view file_name, const char* name, Fn*& slot,
                   std::string& error) {
  void* address = nullptr;
  if (!load_symbol(handle, file_name, name, &address, error)) return false;
  slot = reinterpret_cast<Fn*>(address);
  return true;
}

}  // namespace window_toolkit
