#include <dlfcn.h>

#include <utility>

#include "window_toolkit/src/library_probe.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define WINDOW_TOOLKIT_KEEP_LIBRARIES_MAPPED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WINDOW_TOOLKIT_KEEP_LIBRARIES_MAPPED 1
#endif
#endif

namespace window_toolkit {
namespace {

// Display libraries keep per-process state reachable only from their own
// data; once unmapped, LeakSanitizer reports it from an unknown module that
// no suppression can name. Sanitized builds therefore never unmap them.
void close_library(void* handle) {
#ifdef WINDOW_TOOLKIT_KEEP_LIBRARIES_MAPPED
  (void)handle;
#else
  dlclose(handle);
#endif
}

}  // namespace

LoadedLibrary::LoadedLibrary(void* handle, std::string file_name)
    : handle_(handle), file_name_(std::move(file_name)) {}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), file_name_(std::move(other.file_name_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) close_library(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    file_name_ = std::move(other.file_name_);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) close_library(handle_);
}

}  // namespace window_toolkit
